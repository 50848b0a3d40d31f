#include "ReadStream.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr off_t pageSize = 4096;

off_t pageStart(off_t offset) { return offset & ~(pageSize - 1); }

// Extent buffers, kept from one file for the next: allocating and freeing them for every file
// costs more than the library's own parsing of a small song.
std::vector<std::unique_ptr<char[]>>& spareBuffers() {
  static std::vector<std::unique_ptr<char[]>> spare;
  return spare;
}

}  // namespace

ReadStream::ReadStream(const char* path) : ReadStream(path, nullptr) {}

ReadStream::ReadStream(const char* path, const struct stat& checked)
    : ReadStream(path, &checked) {}

ReadStream::ReadStream(const char* path, const struct stat* checked)
    : path_(path),
      file_(path, checked),
      fd_(file_.fd()),
      size_(file_.size()),
      holes_(fd_, size_, file_.mayHaveHoles()) {}

ReadStream::~ReadStream() {
  for (Extent& e : extents_)
    if (e.data) spareBuffers().push_back(std::move(e.data));
}

TagLib::ByteVector ReadStream::readBlock(std::size_t length) {
  if (fd_ < 0 || length == 0 || ended_) return {};
  // The same cuts as FileStream's: a long request to the file's length, then to what a
  // ByteVector can hold.
  if (length > 1024 && length > static_cast<std::size_t>(size_))
    length = static_cast<std::size_t>(size_);
  const off_t left = position_ < size_ ? size_ - position_ : 0;
  const std::size_t wanted =
      std::min<std::size_t>(static_cast<unsigned int>(length), static_cast<std::size_t>(left));
  if (wanted == 0) return {};
  asked_ += static_cast<off_t>(wanted);

  const off_t start = position_;
  if (zeroSteps_.mayStep(start, wanted) && zerosAt(start, wanted)) {
    zeroSteps_.stepped(start);
    position_ += static_cast<off_t>(wanted);
    static const TagLib::ByteVector zero(1, '\0');
    return zero;
  }

  const std::size_t allowed = allow(start, wanted);
  if (allowed == 0) return {};
  zeroSteps_.reading(start);

  if (allowed <= largestFetch) {  // most often inside one extent: copied straight out of it
    const Extent& e = extentAt(start, allowed);
    if (start >= e.offset &&
        start + static_cast<off_t>(allowed) <= e.offset + static_cast<off_t>(e.size)) {
      const char* from = e.data.get() + (start - e.offset);
      position_ += static_cast<off_t>(allowed);
      zeroSteps_.gave(from, allowed);
      return TagLib::ByteVector(from, static_cast<unsigned int>(allowed));
    }
  }
  TagLib::ByteVector out(static_cast<unsigned int>(allowed), '\0');
  // Short reads come out of the cache; long ones (a cover, a whole tag) go straight into the
  // library's buffer.
  const std::size_t got = allowed <= largestFetch ? copyOut(out.data(), allowed, start)
                                                  : readFully(out.data(), allowed, start);
  if (got < allowed) out.resize(static_cast<unsigned int>(got));
  if (got > 0) zeroSteps_.gave(out.data(), got);
  position_ += static_cast<off_t>(got);
  return out;
}

std::size_t ReadStream::allow(off_t offset, std::size_t length) {
  const off_t end = offset + static_cast<off_t>(length);
  // Short reads are what the library searches byte by byte; each limit counts what is new.
  const bool scan = length <= largestFetch;
  off_t left = std::min(readLimit - counted_, scan ? scanLimit - scanned_ : readLimit);
  const off_t before = left;
  // The first part given so far that reaches `offset`, or else the first one after it.
  auto part = given_.upper_bound(offset);
  if (part != given_.begin() && std::prev(part)->second >= offset) --part;
  const auto first = part;
  off_t at = offset;
  while (at < end) {
    if (part != given_.end() && part->first <= at) {  // given before: free
      at = std::max(at, std::min(end, part->second));
      ++part;
      continue;
    }
    const off_t gap = (part == given_.end() ? end : std::min(end, part->first)) - at;
    const off_t take = std::min(gap, left);
    left -= take;
    at += take;
    if (take < gap) break;
  }
  counted_ += before - left;
  if (scan) scanned_ += before - left;
  // A read cut short by a limit ends the file: what the library reads after it, even again,
  // gives nothing, so a parse that fails there is not made again by content for nothing.
  if (at < end) ended_ = true;
  if (at == offset) return 0;

  // Record [offset, at), merged with the parts it reaches.
  auto merged = first;
  if (merged == given_.end() || merged->first > offset)
    merged = given_.emplace_hint(first, offset, at);
  auto next = std::next(merged);
  merged->second = std::max(merged->second, at);
  while (next != given_.end() && next->first <= merged->second) {
    merged->second = std::max(merged->second, next->second);
    next = given_.erase(next);
  }
  return static_cast<std::size_t>(at - offset);
}

bool ReadStream::zerosAt(off_t offset, std::size_t length) {
  const off_t end = offset + static_cast<off_t>(length);
  if (holes_.holeEnd(offset) >= end) return true;
  if (length > largestFetch) return false;
  for (off_t at = offset; at < end;) {  // in one extent, or the ends of two
    const Extent& e = extentAt(at, static_cast<std::size_t>(end - at));
    if (at < e.offset || at >= e.offset + static_cast<off_t>(e.size)) return false;
    const char* bytes = e.data.get() + (at - e.offset);
    const off_t stop = std::min(end, e.offset + static_cast<off_t>(e.size));
    const auto n = static_cast<std::size_t>(stop - at);
    if (bytes[0] != 0 || std::memcmp(bytes, bytes + 1, n - 1) != 0) return false;
    at += static_cast<off_t>(n);
  }
  return true;
}

std::size_t ReadStream::copyOut(char* out, std::size_t length, off_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const off_t at = offset + static_cast<off_t>(done);
    const Extent& e = extentAt(at, length - done);
    if (at < e.offset || at >= e.offset + static_cast<off_t>(e.size)) break;  // nothing there
    const std::size_t start = static_cast<std::size_t>(at - e.offset);
    const std::size_t n = std::min(length - done, e.size - start);
    std::memcpy(out + done, e.data.get() + start, n);
    done += n;
  }
  return done;
}

const ReadStream::Extent& ReadStream::extentAt(off_t offset, std::size_t length) {
  ++uses_;
  Extent* slot = &extents_[0];
  for (Extent& e : extents_) {
    if (e.size != 0 && offset >= e.offset && offset < e.offset + static_cast<off_t>(e.size)) {
      e.lastUse = uses_;
      if (&e == jumped_) {  // how far the jump's fetch is used; read before the jump: whole
        const off_t stop = e.offset + static_cast<off_t>(e.size);
        jumpReach_ = offset < jumpStart_
                         ? stop
                         : std::max(jumpReach_, std::min(offset + static_cast<off_t>(length), stop));
      }
      return e;
    }
    if (e.lastUse < slot->lastUse) slot = &e;
  }

  // Reading on from where the last fetch ended, or back from where it began, asks for twice
  // as much; anywhere else, little, or less after jumps that used little.
  const off_t readEnd = offset + static_cast<off_t>(length);
  const bool back = offset < lastFetchStart_ &&
                    lastFetchStart_ - readEnd < static_cast<off_t>(largestFetch);
  auto rounded = [](off_t n) { return static_cast<std::size_t>((n + 63) & ~off_t{63}); };
  bool small = false;
  if (smallJump_ && (back || offset == lastFetchEnd_ ||
                     (offset > lastFetchEnd_ &&
                      readEnd - jumpStart_ <= static_cast<off_t>(smallUse)))) {
    // A read on from a small fetch, or just before it: this part is longer than those before.
    // A few such reads a file at most, so that no walk costs many more calls than before.
    if (readEnd - jumpStart_ <= static_cast<off_t>(smallUse))
      smallFetch_ = std::max(smallFetch_, rounded(readEnd - jumpStart_));
    ++overflows_;
    wastedJumps_ = 0;
    window_ = firstFetch;
    jumped_ = nullptr;
  } else if (offset == lastFetchEnd_ || back) {
    window_ = std::min(2 * window_, largestFetch);
    jumped_ = nullptr;
  } else {
    // The last jump's fetch was wasted when little of it was used, and the library read little
    // else before jumping again: long reads (a picture after its block's header) are what it
    // came for, and the fetch costs little beside them.
    if (jumped_ != nullptr && jumpReach_ - jumpStart_ <= static_cast<off_t>(smallUse) &&
        asked_ - jumpAsked_ <= static_cast<off_t>(smallUse)) {
      ++wastedJumps_;
      smallFetch_ = std::max(smallFetch_, rounded(jumpReach_ - jumpStart_));
    } else {
      wastedJumps_ = 0;
    }
    // Never at the head, nor where a fetch would reach the tail (see below): the library
    // reads around there, and again.
    small = wastedJumps_ >= 2 && overflows_ < maxOverflows && length <= smallUse &&
            offset >= static_cast<off_t>(firstFetch) &&
            readEnd + 2 * static_cast<off_t>(firstFetch) <= size_;
    window_ = small ? std::max(smallFetch_, rounded(static_cast<off_t>(length))) : firstFetch;
    jumped_ = slot;
    jumpStart_ = offset;
    jumpAsked_ = asked_;
  }
  smallJump_ = small;
  const off_t window = static_cast<off_t>(window_);
  off_t start;
  off_t end;
  if (back) {  // ends where the last fetch began (the rest of the read is there)
    end = lastFetchStart_;
    start = pageStart(std::max<off_t>(0, std::min(offset, end - window)));
  } else {
    start = small ? offset : pageStart(offset);
    end = std::max(start + window, readEnd);
    // Near the end of the file, the fetch ends there and reaches back instead (the library
    // reads the last bytes of a file from the end backwards).
    if (end + window > size_) {
      end = size_;
      start = std::min(start, pageStart(std::max<off_t>(0, end - window)));
    }
  }
  // At most the buffer; `offset` stays in: end - offset < length + window <= the capacity.
  const off_t capacity = static_cast<off_t>(2 * largestFetch);
  if (end - start > capacity) start = end - capacity;
  // The kernel reads ahead of a walk forwards only: on one backwards, the next few MiB below
  // are asked for, without waiting, a few at a time.
  constexpr off_t backAhead = 4 << 20;
  if (back && window_ == largestFetch && start > 0 && start - askedBelow_ < backAhead / 2) {
    const off_t to = std::min(askedBelow_, start);
    askedBelow_ = std::max<off_t>(0, to - backAhead);
    posix_fadvise(fd_, askedBelow_, to - askedBelow_, POSIX_FADV_WILLNEED);
  }

  if (!slot->data) {
    std::vector<std::unique_ptr<char[]>>& spare = spareBuffers();
    if (spare.empty()) {
      slot->data.reset(new char[2 * largestFetch]);
    } else {
      slot->data = std::move(spare.back());
      spare.pop_back();
    }
  }
  slot->offset = start;
  slot->lastUse = uses_;
  slot->size = readFully(slot->data.get(), static_cast<std::size_t>(end - start), start);
  lastFetchStart_ = start;
  lastFetchEnd_ = start + static_cast<off_t>(slot->size);
  if (jumped_ == slot) jumpReach_ = std::min(readEnd, lastFetchEnd_);
  return *slot;
}

std::size_t ReadStream::readFully(char* out, std::size_t length, off_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const off_t at = offset + static_cast<off_t>(done);
    // Where the file has a hole, the zeros need no read.
    if (const off_t zeros = std::min(holes_.holeEnd(at), at + static_cast<off_t>(length - done));
        zeros > at) {
      std::memset(out + done, 0, static_cast<std::size_t>(zeros - at));
      done += static_cast<std::size_t>(zeros - at);
      continue;
    }
    const ssize_t got = fetch(out + done, length - done, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    fetched_ += got;
  }
  return done;
}

ssize_t ReadStream::fetch(char* out, std::size_t length, off_t offset) {
  // The first read tells whether the file is in memory, at no extra cost: with RWF_NOWAIT a
  // read that would wait for the disk gives up (or stops short), and is then made as usual.
  if (!probed_) {
    probed_ = true;
    iovec part{out, length};
    const ssize_t got = preadv2(fd_, &part, 1, offset, RWF_NOWAIT);
    if (got >= 0) {
      waited_ = static_cast<std::size_t>(got) < length && offset + got < size_;
      if (got > 0) return got;
    } else {
      waited_ = errno == EAGAIN;  // else RWF_NOWAIT is not supported here
    }
  }
  const ssize_t got = pread(fd_, out, length, offset);
  // A file system that honours O_NONBLOCK (opened so without /proc) gets a blocking read.
  if (got < 0 && errno == EAGAIN && fcntl(fd_, F_SETFL, O_RDONLY) == 0)
    return pread(fd_, out, length, offset);
  return got;
}

bool ReadStream::prefetch() const {
  if (fd_ < 0 || size_ == 0) return true;
  char first;
  iovec part{&first, 1};
  if (preadv2(fd_, &part, 1, 0, RWF_NOWAIT) == 1) return true;
  // A short song is asked for whole: its cover and tags may fill most of it, and the library
  // reads them all. Of a longer one, the library reads the head, with the tag there however
  // long, and the tail; the audio between stays on the disk. (Asking for the rest of that tag
  // once the head is in, as its head tells, gained nothing: the disk was then the bound.)
  constexpr off_t whole = off_t{2} << 20;
  constexpr off_t head = off_t{128} << 10;
  constexpr off_t tail = off_t{64} << 10;
  if (size_ <= whole) {
    posix_fadvise(fd_, 0, size_, POSIX_FADV_WILLNEED);
    return false;
  }
  posix_fadvise(fd_, 0, head, POSIX_FADV_WILLNEED);
  posix_fadvise(fd_, size_ - tail, tail, POSIX_FADV_WILLNEED);
  return false;
}

void ReadStream::seek(TagLib::offset_t offset, Position p) {
  if (fd_ < 0) return;
  off_t base;
  switch (p) {
    case Beginning: base = 0; break;
    case Current: base = position_; break;
    case End: base = size_; break;
    default: return;
  }
  // As fseek: a position before the start, or beyond what an offset holds, is refused and the
  // position stays; one past the end is kept, and reads there give nothing.
  off_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return;
  position_ = target;
}
