#include "FetchPlanner.h"

#include <algorithm>

namespace {

constexpr off_t pageSize = 4096;

off_t pageStart(off_t offset) { return offset & ~(pageSize - 1); }

std::size_t rounded(off_t n) {
  constexpr auto step = static_cast<off_t>(tuning::smallFetchRounding);
  return static_cast<std::size_t>((n + step - 1) & ~(step - 1));
}

}  // namespace

// A fetch starts small, as the library reads a few KiB at a song's head and tail (a small song
// comes in one fetch), and doubles while it reads on from where the last one ended (an Ogg
// stream's pages), or back from where it began (a search from the end backwards).
Fetch FetchPlanner::miss(off_t offset, std::size_t length, off_t asked, int free) {
  Fetch fetch;
  fetch.slot = free;
  if (!wholeTried_ && fetches_ >= tuning::fetchesBeforeWhole && size_ <= tuning::holdWhole) {
    wholeTried_ = true;
    jumped_ = false;
    smallJump_ = false;
    fetch.slot = wholeSlot;
    fetch.end = size_;
    readEnd_ = offset + static_cast<off_t>(length);
    return fetch;
  }

  const off_t readEnd = offset + static_cast<off_t>(length);
  const bool back = offset < lastFetchStart_ &&
                    lastFetchStart_ - readEnd < static_cast<off_t>(tuning::largestFetch);
  const bool small = size(offset, length, asked, back, fetch.slot);
  const auto window = static_cast<off_t>(window_);
  if (back) {  // ends where the last fetch began (the rest of the read is there)
    fetch.end = lastFetchStart_;
    fetch.start = pageStart(std::max<off_t>(0, std::min(offset, fetch.end - window)));
  } else {
    fetch.start = small ? offset : pageStart(offset);
    fetch.end = std::max(fetch.start + window, readEnd);
    // Near the end of the file, the fetch ends there and reaches back instead (the library
    // reads the last bytes of a file from the end backwards).
    if (fetch.end + window > size_) {
      fetch.end = size_;
      fetch.start = std::min(fetch.start, pageStart(std::max<off_t>(0, fetch.end - window)));
    }
  }
  // At most the buffer; `offset` stays in: end - offset < length + window <= the capacity.
  const auto capacity = static_cast<off_t>(2 * tuning::largestFetch);
  if (fetch.end - fetch.start > capacity) fetch.start = fetch.end - capacity;
  askBelow(fetch, back);

  held_[fetch.slot].lastUse = uses_;
  readEnd_ = readEnd;
  return fetch;
}

void FetchPlanner::fetched(const Fetch& fetch, std::size_t got) {
  ++fetches_;
  held_[fetch.slot].offset = fetch.start;
  held_[fetch.slot].size = got;
  lastFetchStart_ = fetch.start;
  lastFetchEnd_ = fetch.start + static_cast<off_t>(got);
  if (jumped_) jumpReach_ = std::min(readEnd_, lastFetchEnd_);
}

void FetchPlanner::reached(off_t offset, std::size_t length, off_t stop) {
  // A read before where the jump read: all of its fetch counts as used.
  jumpReach_ = offset < jumpStart_
                   ? stop
                   : std::max(jumpReach_, std::min(offset + static_cast<off_t>(length), stop));
}

bool FetchPlanner::size(off_t offset, std::size_t length, off_t asked, bool back, int slot) {
  const off_t readEnd = offset + static_cast<off_t>(length);
  const auto smallUse = static_cast<off_t>(tuning::smallUse);
  bool small = false;
  if (smallJump_ && (back || offset == lastFetchEnd_ ||
                     (offset > lastFetchEnd_ && readEnd - jumpStart_ <= smallUse))) {
    // An overflow: a read on from a small fetch, or just before it, so this part is longer
    // than those before. A few a file at most, so that no walk costs many more calls. One
    // wholly before the fetch tells nothing of how long the parts are.
    if (readEnd > jumpStart_ && readEnd - jumpStart_ <= smallUse)
      smallFetch_ = std::max(smallFetch_, rounded(readEnd - jumpStart_));
    ++overflows_;
    wastedJumps_ = 0;
    window_ = tuning::firstFetch;
    jumped_ = false;
  } else if (offset == lastFetchEnd_ || back) {
    window_ = std::min(2 * window_, tuning::largestFetch);
    jumped_ = false;
  } else {
    // A jump. The last one was wasted when little of its fetch was used, and the library read
    // little else before jumping again: long reads (a picture after its block's header) are
    // what it came for, and the fetch costs little beside them.
    if (jumped_ && jumpReach_ - jumpStart_ <= smallUse && asked - jumpAsked_ <= smallUse) {
      ++wastedJumps_;
      smallFetch_ = std::max(smallFetch_, rounded(jumpReach_ - jumpStart_));
    } else {
      wastedJumps_ = 0;
    }
    // After two wasted jumps in a row (the headers of a fragmented MP4's fragments, 64 KB
    // apart, each in a call of its own however much it fetches), a jump fetches only the most
    // such a jump used. Never at the head, nor where a fetch would reach the tail: the library
    // reads around there, and again. (A read longer than smallUse is no wasted jump's
    // neighbour: it was asked besides.)
    small = wastedJumps_ >= 2 && overflows_ < tuning::maxOverflows &&
            offset >= static_cast<off_t>(tuning::firstFetch) &&
            readEnd + 2 * static_cast<off_t>(tuning::firstFetch) <= size_;
    window_ =
        small ? std::max(smallFetch_, rounded(static_cast<off_t>(length))) : tuning::firstFetch;
    jumped_ = true;
    jumpSlot_ = slot;
    jumpStart_ = offset;
    jumpAsked_ = asked;
  }
  smallJump_ = small;
  return small;
}

// The kernel reads ahead of a walk forwards only: on one backwards, the next few MiB below are
// asked for, without waiting, a few at a time.
void FetchPlanner::askBelow(Fetch& fetch, bool back) {
  if (!back || window_ != tuning::largestFetch || fetch.start <= 0 ||
      fetch.start - askedBelow_ >= tuning::backAhead / 2)
    return;
  fetch.hintEnd = std::min(askedBelow_, fetch.start);
  askedBelow_ = std::max<off_t>(0, fetch.hintEnd - tuning::backAhead);
  fetch.hintStart = askedBelow_;
}
