#pragma once

#include <cstdint>
#include <string>

#include <taglib/tlist.h>
#include <taglib/tstring.h>
#include <taglib/tvariant.h>

class ReadStream;

// What the tagging library reads from one file. Numbers the file lacks are 0, texts empty.
struct Metadata {
  TagLib::String artist;
  TagLib::String title;
  TagLib::String album;
  TagLib::String spareText;
  std::uint32_t year = 0;
  TagLib::List<TagLib::Variant> spareList;
  TagLib::String genre;
  std::uint32_t track = 0;
  double length = 0;  // milliseconds
  std::string format;
  std::uint32_t samplerate = 0;
  std::uint32_t bitrate = 0;  // kb/s
};

// Reads files through TagLib, one at a time, into its record.
class Tag {
 public:
  // Refreshes the record from the file at `path`. A path the library cannot read as audio
  // (not a regular file, unknown or damaged content) leaves a fresh record with only `format`.
  void readTag(const char* path);
  // The same through `stream`, opened (and checked) for `path` earlier: the file read is the
  // one the stream opened, whatever lies at the name by now.
  void readTag(ReadStream& stream, const char* path);

  Metadata getMetadata() const { return metadata; }

  // Whether the last read had to wait for the disk.
  bool waitedForDisk() const { return waited; }

 private:
  Metadata metadata;
  std::string spareName;
  bool waited = false;
};
