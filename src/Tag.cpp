#include "Tag.h"

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "File.h"
#include "ReadStream.h"

namespace {

// Copies what the library reads from `stream` into `m`; false when it cannot read it as audio.
// Every field but `format` is written on success, so nothing of an earlier file survives.
bool readAudio(ReadStream& stream, Metadata& m) {
  if (!stream.isOpen()) return false;
  // A file that the reader its name picks rejects is parsed again by content; one rejected
  // because it ran into the stream's limits reads as ended by then, so that costs nothing.
  const TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
  if (ref.isNull()) return false;

  const TagLib::Tag* tag = ref.tag();
  m.artist = tag ? tag->artist() : TagLib::String();
  m.title = tag ? tag->title() : TagLib::String();
  m.album = tag ? tag->album() : TagLib::String();
  m.track = tag ? tag->track() : 0;
  m.year = tag ? tag->year() : 0;
  m.genre = tag ? tag->genre() : TagLib::String();
  const TagLib::AudioProperties* properties = ref.audioProperties();
  m.samplerate = properties ? static_cast<std::uint32_t>(properties->sampleRate()) : 0;
  m.bitrate = properties ? static_cast<std::uint32_t>(properties->bitrate()) : 0;
  m.length = properties ? static_cast<double>(properties->lengthInMilliseconds()) : 0;
  return true;
}

}  // namespace

void Tag::readTag(const char* path) {
  // Pipes, sockets and devices would block or never end inside the library: the stream opens
  // regular files only, read-only. It must outlive the reference, which does not own it.
  ReadStream stream(path);
  readTag(stream, path);
}

void Tag::readTag(ReadStream& stream, const char* path) {
  // Never another song's values for an entry that is not one.
  if (!readAudio(stream, metadata)) metadata = Metadata();
  waited = stream.waitedForDisk();
  metadata.format = parseFiletype(path);
}
