#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>

// The read-ahead of a folder on a cold disk: which files are asked for ahead of the one being
// read, and which bytes of each.
//
// Once two files in a row have had to wait for the disk, the next few are asked for ahead, so
// that the disk works while the library parses; a folder in memory, or one with only a few
// files on the disk, costs nothing more. Asking stops again once that many files in a row were
// in memory already. No entry is asked for twice.
class ReadAhead {
 public:
  // `ask(i)` asks for entry `i` of `entries`, and tells whether it was in memory already.
  ReadAhead(std::size_t entries, std::function<bool(std::size_t)> ask)
      : entries_(entries), ask_(std::move(ask)) {}

  // Entry `i` has just been read; `waited` says whether it came from the disk.
  void after(std::size_t i, bool waited);

  // The bytes of a file of `size` bytes that the library will read, to ask for: from, length.
  struct Range {
    off_t start = 0;
    off_t length = 0;
  };
  struct Ranges {
    std::array<Range, 2> range;
    int count = 0;
  };
  static Ranges bytesOf(off_t size);

 private:
  std::size_t entries_;
  std::function<bool(std::size_t)> ask_;
  bool asking_ = false;
  std::size_t waits_ = 0;     // how many files in a row had to wait
  std::size_t asked_ = 0;     // the entries before this index have been asked for
  std::size_t inMemory_ = 0;  // of the last ones asked for, how many in a row needed nothing
};
