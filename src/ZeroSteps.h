#pragma once

#include <sys/types.h>

#include <cstddef>

// TagLib searches a file for a mark (an MPEG frame sync, "OggS", "fLaC", "MAC ", "wvpk") by
// reading it a step of `tuning::searchStep` bytes at a time, each step starting where the last
// one ended (forwards) or ending where it began (backwards), and looking at every byte of it:
// through zeros that costs it about 25 ns a byte, whichever way it goes.
//
// A read is a step of a search when it asks for exactly `searchStep` bytes and gets them all,
// as did the read before it, which gave only zeros, and it lies next to that one in the run's
// direction. Once `tuning::zeroStepsInFull` steps of a run have given their zeros in full, a
// further step that holds only zeros gives a single zero byte and moves the position by the
// whole step. A search takes that byte as it takes the zeros: none of them is a mark or part
// of one, and what it carries from one step to the next (the last bytes seen) is zeros either
// way. A reader that reads fields one after another never sees it: fields are of a few bytes,
// and longer parts (tags, pictures, blocks, chunks, atoms, elements) each come after a header
// that is read between them, except an Ogg page's packets, and a page's 255 lacing values
// hold at most 51 packets of `searchStep` bytes (docs/read-path.md).
class ZeroSteps {
 public:
  // Whether a read at `start`, asking for `asked` bytes of which the file holds `wanted`,
  // takes the step if those bytes are all zeros (which the caller then tells, and says so
  // with `stepped`).
  bool mayStep(off_t start, std::size_t asked, std::size_t wanted) const;
  // The read at `start` was given a single zero byte.
  void stepped(off_t start) { lastStart_ = start; }
  // A read at `start` is given bytes of the file (told with `gave`).
  void reading(off_t start, std::size_t asked, std::size_t wanted);
  // What that read gave.
  void gave(const char* bytes, std::size_t n);

 private:
  // +1 or -1 when a read at `start` is the next step of a search, forwards or backwards,
  // after one that gave zeros; else 0.
  int follows(off_t start, std::size_t asked, std::size_t wanted) const;

  off_t lastStart_ = -1;
  bool lastWasStep_ = false;  // asked for a whole step and got it
  bool lastZeros_ = false;    // a step that gave zeros only
  int direction_ = 0;         // of the run: 0 while it has one step
  int pending_ = 0;           // of the read being given
  long long inFull_ = 0;      // steps of the run given in full
};
