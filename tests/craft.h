#pragma once

// Crafted files: real fixtures reshaped into the structures a hostile or broken file can
// hold (deep nesting, huge counts, sparse files over 4 GiB), written by our own code.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace craft {

struct Crafted {
  std::string name;  // file name; what follows the last dot is the type the report prints
  std::string what;  // the structure, in a few words
  std::function<void(const std::string& path)> write;
  // The block when the values are certain (a tag we wrote, properties of the fixture we
  // built on); otherwise any well-formed block of the right type will do.
  std::optional<Expected> exact;
};

// Every crafted entry, each at the size that makes it hostile.
const std::vector<Crafted>& entries();

// One entry by name; aborts when there is none.
const Crafted& entry(const std::string& name);

// The builders, for sizes of one's own choosing (small seeds for the fuzzer, say).
std::string nestedAtoms(unsigned depth);             // .m4a: aac.m4a and a chain of udta atoms
std::string nestedSimpleTags(unsigned depth);        // .mka: one track, nested SimpleTag elements
std::string nestedMasters(unsigned depth);           // .mka: a chain of Segment elements
std::string nestedChapters(unsigned depth);          // .mp3: CHAP inside CHAP, then frames
std::string nestedTablesOfContents(unsigned depth);  // .mp3: CTOC inside CTOC
std::string manyId3Frames(unsigned count);           // .mp3: PRIV frames after a title
std::string manyRiffChunks(unsigned count);          // .wav: empty chunks before riff.wav's own
std::string manyFlacBlocks(unsigned count);          // .flac: padding and application blocks
std::string manyOggPages(unsigned count);            // .ogg: a comment packet over many pages
std::string manyApeItems(unsigned count);            // .mp3: untagged.mp3 with an APE tag

// Tracker modules whose fields read as zeros lie next to each other, each a layout where a
// reader's field ends where the field it read last began, or begins where it ended.
std::string itZeroMessage();   // .it: a 2-byte song message of zeros at 128, where the 64
                               // zero channel pannings read next end
std::string itZeroChannels();  // .it: no message; zero pannings, then zero volumes
std::string s3mZeroName();     // .s3m: the second sample pointer (110-112, zeros) ends where
                               // the first sample's zero name was read
// .oga: Ogg FLAC whose first page holds, between the stream's header and its comment,
// `count` (at most 50) packets of 1 KiB of zeros, each read next to the last
std::string oggFlacZeroBlocks(unsigned count);

// Writes `head` to `path` and extends the file to `size` bytes without writing them, as a
// preallocated download leaves it: the tail is a hole that reads as zeros.
void writeSparse(const std::string& path, const std::string& head, unsigned long long size);
// cjk.flac with `count` pictures of the largest size a FLAC block holds (16 MiB), each
// picture's bytes a hole.
void writeFlacPictures(const std::string& path, unsigned count);

}  // namespace craft
