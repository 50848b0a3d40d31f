#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>

// What the library may still be given of one file: at most tuning::readLimit distinct bytes,
// tuning::scanLimit of them in short reads. Each byte counts once, however often it is read.
// Once a read runs into either limit the file reads as ended.
class ReadBudget {
 public:
  // How many of the `length` bytes from `offset` the limits let through; counts them. `scan`:
  // a short read, the kind the library searches byte by byte.
  std::size_t allow(off_t offset, std::size_t length, bool scan);

  // Distinct bytes let through so far.
  off_t given() const { return counted_; }
  // Whether a read ran into a limit: what the library reads after it, even again, gives
  // nothing, so a parse that fails there is not made again by content for nothing.
  bool ended() const { return ended_; }

 private:
  std::map<off_t, off_t> given_;  // the parts given so far: start, end; apart, not touching
  off_t counted_ = 0;
  off_t scanned_ = 0;  // of counted_, in short reads
  bool ended_ = false;
};
