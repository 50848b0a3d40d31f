#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <limits>

#include "Tuning.h"

// A read the cache cannot serve, and where it is to be fetched from.
struct Fetch {
  int slot = 0;  // the extent that holds the read, or that the fetch goes into
  // The bytes to fetch: none when the extent holds the read already.
  off_t start = 0, end = 0;
  // Bytes to ask the kernel for, without waiting: none when equal.
  off_t hintStart = 0, hintEnd = 0;
};

// Which bytes of one file the stream fetches, into which of its extents, and which it asks the
// kernel for ahead: the fetch policy, with no descriptor and no buffer. It sees every short
// read the stream makes (docs/read-path.md names its rules and words).
class FetchPlanner {
 public:
  // The extent that holds a whole file (FetchPlanner::holdsWhole), besides the others.
  static constexpr int wholeSlot = tuning::extents;

  explicit FetchPlanner(off_t size) : size_(size) {}

  // Where the `length` bytes at `offset` come from; `asked`: the bytes the library has asked
  // for so far, this read's included. (Inline: most reads are held already.)
  Fetch plan(off_t offset, std::size_t length, off_t asked) {
    int free;
    const int held = find(offset, length, free);
    if (held >= 0) {
      Fetch fetch;
      fetch.slot = held;
      return fetch;
    }
    return miss(offset, length, asked, free);
  }
  // The fetch `plan` gave read `got` bytes (fewer where the file ends sooner).
  void fetched(const Fetch& fetch, std::size_t got);

  // What extent `slot` holds: from which offset, how many bytes (0: nothing).
  off_t heldFrom(int slot) const { return held_[slot].offset; }
  std::size_t heldSize(int slot) const { return held_[slot].size; }
  // Whether the whole file is held (in `wholeSlot`), so that a long read too comes from there.
  bool holdsWhole(off_t offset, std::size_t length) const {
    return held_[wholeSlot].size != 0 &&
           offset + static_cast<off_t>(length) <= static_cast<off_t>(held_[wholeSlot].size);
  }

 private:
  struct Held {
    off_t offset = 0;
    std::size_t size = 0;
    unsigned lastUse = 0;
  };
  // The extent holding `offset`, else -1; `free` is then the least recently used.
  int find(off_t offset, std::size_t length, int& free) {
    ++uses_;
    free = 0;
    if (holdsWhole(offset, 1)) return wholeSlot;
    for (int i = 0; i < tuning::extents; ++i) {
      Held& e = held_[i];
      const off_t stop = e.offset + static_cast<off_t>(e.size);
      if (e.size != 0 && offset >= e.offset && offset < stop) {
        e.lastUse = uses_;
        if (jumped_ && i == jumpSlot_) reached(offset, length, stop);
        return i;
      }
      if (e.lastUse < held_[free].lastUse) free = i;
    }
    return -1;
  }
  // A read in the last jump's fetch, which ends at `stop`: how far the jump's reads went.
  void reached(off_t offset, std::size_t length, off_t stop);
  Fetch miss(off_t offset, std::size_t length, off_t asked, int free);
  // Sizes the window for a read that is not held, and tells whether the fetch is a small one.
  bool size(off_t offset, std::size_t length, off_t asked, bool back, int slot);
  void askBelow(Fetch& fetch, bool back);

  const off_t size_;
  std::array<Held, tuning::extents + 1> held_;  // and the whole file's
  unsigned uses_ = 0;
  int fetches_ = 0;
  bool wholeTried_ = false;  // once: a file cut short while it is read is not fetched again
  // The last fetch: where it began and ended, and the read it was for.
  off_t lastFetchStart_ = -1;
  off_t lastFetchEnd_ = -1;
  off_t readEnd_ = 0;
  std::size_t window_ = tuning::firstFetch;
  // What a walk backwards has asked the kernel for lies from here on.
  off_t askedBelow_ = std::numeric_limits<off_t>::max();
  // Whether the last fetch was a jump, into which extent; where its read began, how far on
  // from there reads went in it (its reach), and bytes asked by then.
  bool jumped_ = false;
  int jumpSlot_ = 0;
  off_t jumpStart_ = 0, jumpReach_ = 0, jumpAsked_ = 0;
  bool smallJump_ = false;      // whether that jump's fetch was a small one
  int wastedJumps_ = 0;         // in a row
  int overflows_ = 0;           // reads past a small fetch
  std::size_t smallFetch_ = 0;  // the most a wasted jump, or a read on from a small fetch, used
};
