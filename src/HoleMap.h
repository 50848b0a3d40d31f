#pragma once

#include <sys/types.h>

// Where one file's holes are, found with lseek(SEEK_DATA/SEEK_HOLE) as reads come to them. It
// remembers one hole and one run of data, so that walks within them ask no more.
class HoleMap {
 public:
  // `mayHaveHoles`: fewer blocks than the size needs; else lseek would find none and is not
  // asked.
  HoleMap(int fd, off_t size, bool mayHaveHoles)
      : fd_(fd), size_(size), mayHaveHoles_(mayHaveHoles) {}

  // Where the zeros of a hole at `offset` end: `offset` itself when it is not in a hole.
  off_t holeEnd(off_t offset);

 private:
  int fd_;
  off_t size_;
  bool mayHaveHoles_;
  off_t holeStart_ = 0, holeStop_ = 0;
  off_t dataStart_ = 0, dataStop_ = 0;
  off_t lookBack_ = 0;
};
