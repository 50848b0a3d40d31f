#include "Tag.h"

#include <sys/stat.h>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tfilestream.h>

#include "File.h"

void Tag::readTag(const char* path) {
  // Pipes, sockets and devices would block or never end inside the library, so only regular
  // files (after following links) reach it.
  struct stat status;
  if (stat(path, &status) == 0 && S_ISREG(status.st_mode)) {
    // Read-only: the report never holds write access to the music. The stream must outlive
    // the reference, which does not own it.
    TagLib::FileStream stream(path, true);
    const TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
    if (!ref.isNull()) {
      const TagLib::Tag* tag = ref.tag();
      metadata.artist = tag ? tag->artist() : TagLib::String();
      metadata.title = tag ? tag->title() : TagLib::String();
      metadata.album = tag ? tag->album() : TagLib::String();
      metadata.track = tag ? tag->track() : 0;
      metadata.year = tag ? tag->year() : 0;
      metadata.genre = tag ? tag->genre() : TagLib::String();
      const TagLib::AudioProperties* properties = ref.audioProperties();
      metadata.samplerate = properties ? static_cast<std::uint32_t>(properties->sampleRate()) : 0;
      metadata.bitrate = properties ? static_cast<std::uint32_t>(properties->bitrate()) : 0;
      metadata.length = properties ? static_cast<double>(properties->lengthInMilliseconds()) : 0;
      metadata.format = parseFiletype(path);
      return;
    }
  }
  // Never another song's values for an entry that is not one.
  metadata = Metadata();
  metadata.format = parseFiletype(path);
}
