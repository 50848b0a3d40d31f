#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tfilestream.h>

#include "File.h"
#include "Tag.h"

// What TagLib reads through `stream`, a file named `path`, as the report would print it.
inline Metadata recordThrough(TagLib::IOStream& stream, const std::string& path) {
  Metadata m;
  const TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
  if (!ref.isNull()) {
    if (const TagLib::Tag* t = ref.tag()) {
      m.artist = t->artist();
      m.title = t->title();
      m.album = t->album();
      m.track = t->track();
      m.year = t->year();
      m.genre = t->genre();
    }
    if (const TagLib::AudioProperties* p = ref.audioProperties()) {
      m.samplerate = static_cast<std::uint32_t>(p->sampleRate());
      m.bitrate = static_cast<std::uint32_t>(p->bitrate());
      m.length = p->lengthInMilliseconds();
    }
  }
  m.format = parseFiletype(path);
  return m;
}

// What TagLib reads from `path` through its own FileStream, as the report would print it: the
// record the tool's own stream must give.
inline Metadata throughFileStream(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    Metadata m;
    m.format = parseFiletype(path);
    return m;
  }
  TagLib::FileStream stream(path.c_str(), true);
  return recordThrough(stream, path);
}
