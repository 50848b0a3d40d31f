#pragma once

#include <sys/types.h>

#include <cstddef>

// TagLib looks for the last MPEG frame or Ogg page by reading back from the end, a step at a
// time, byte by byte within each; through a zero tail that costs it about 25 ns a byte. Once a
// step has given zeros, a next step back over zeros gives a single zero byte: zeros hold
// neither a frame sync nor a page's mark, so each search goes on as it would over all of them,
// and the position moves as if all had been read.
class ZeroSteps {
 public:
  // Whether a read of `length` bytes at `start` is such a step, if those bytes are all zeros
  // (which the caller then tells, and says so with `stepped`).
  bool mayStep(off_t start, std::size_t length) const {
    return length > 1 && lastZeros_ && start + static_cast<off_t>(length) == lastStart_;
  }
  // The read at `start` was given a single zero byte.
  void stepped(off_t start) { lastStart_ = start; }
  // A read at `start` is given bytes of the file (told with `gave`).
  void reading(off_t start) {
    lastStart_ = start;
    lastZeros_ = false;
  }
  // What that read gave.
  void gave(const char* bytes, std::size_t n);

 private:
  off_t lastStart_ = -1;
  bool lastZeros_ = false;
};
