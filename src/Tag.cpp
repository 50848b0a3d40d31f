#include "Tag.h"

#include <filesystem>
#include <system_error>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tfilestream.h>

#include "File.h"

namespace {

// Pipes, sockets and devices would block or never end inside the library, so only regular
// files (after following links) reach it.
bool isRegularFile(const char* path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

void Tag::readTag(const char* path) {
  metadata = Metadata();
  metadata.format = parseFiletype(path);
  if (!isRegularFile(path)) return;

  // Read-only: the report never holds write access to the music. The stream must outlive
  // the reference, which does not own it.
  TagLib::FileStream stream(path, true);
  const TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
  if (ref.isNull()) return;

  if (const TagLib::Tag* tag = ref.tag()) {
    metadata.artist = tag->artist();
    metadata.title = tag->title();
    metadata.album = tag->album();
    metadata.track = tag->track();
    metadata.year = tag->year();
    metadata.genre = tag->genre();
  }
  if (const TagLib::AudioProperties* properties = ref.audioProperties()) {
    metadata.samplerate = static_cast<std::uint32_t>(properties->sampleRate());
    metadata.bitrate = static_cast<std::uint32_t>(properties->bitrate());
    metadata.length = static_cast<double>(properties->lengthInMilliseconds());
  }
}
