#include "ReadStream.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ReadAhead.h"

ReadStream::ReadStream(const char* path) : ReadStream(path, nullptr) {}

ReadStream::ReadStream(const char* path, const struct stat& checked) : ReadStream(path, &checked) {}

ReadStream::ReadStream(const char* path, const struct stat* checked)
    : ReadStream(path, CheckedFile(path, checked)) {}

ReadStream::ReadStream(const char* path, CheckedFile&& file)
    : path_(path),
      file_(std::move(file)),
      fd_(file_.fd()),
      size_(file_.size()),
      holes_(fd_, size_, file_.mayHaveHoles()),
      planner_(size_) {}

TagLib::ByteVector ReadStream::readBlock(std::size_t length) {
  const std::size_t wanted = this->wanted(length);
  if (wanted == 0) return {};
  asked_ += static_cast<off_t>(wanted);
  const off_t start = position_;
  if (zeroSteps_.mayStep(start, length, wanted) && zerosAt(start, wanted)) {
    zeroSteps_.stepped(start);
    position_ += static_cast<off_t>(wanted);
    static const TagLib::ByteVector zero(1, '\0');
    return zero;
  }
  const std::size_t allowed = budget_.allow(start, wanted, wanted <= tuning::largestFetch);
  if (allowed == 0) return {};
  zeroSteps_.reading(start, length, wanted);
  // Short reads come out of the cache; long ones (a cover, a whole tag) go straight into the
  // library's buffer. Each made where it is returned: a ByteVector has no move, only a copy.
  return allowed <= tuning::largestFetch ? cached(start, allowed) : uncached(start, allowed);
}

void ReadStream::gave(const char* bytes, std::size_t n) {
  zeroSteps_.gave(bytes, n);
  position_ += static_cast<off_t>(n);
}

std::size_t ReadStream::wanted(std::size_t length) const {
  if (fd_ < 0 || budget_.ended()) return 0;
  // The same cuts as FileStream's: a long request to the file's length, then to what a
  // ByteVector can hold.
  if (length > 1024 && length > static_cast<std::size_t>(size_))
    length = static_cast<std::size_t>(size_);
  const off_t left = position_ < size_ ? size_ - position_ : 0;
  return std::min<std::size_t>(static_cast<unsigned int>(length), static_cast<std::size_t>(left));
}

bool ReadStream::zerosAt(off_t offset, std::size_t length) {
  static_assert(tuning::searchStep <= tuning::largestFetch, "a step is one short read");
  const off_t end = offset + static_cast<off_t>(length);
  if (holes_.holeEnd(offset) >= end) return true;
  for (off_t at = offset; at < end;) {  // in one extent, or the ends of two
    const Extent e = extentAt(at, static_cast<std::size_t>(end - at));
    if (!e.holds(at, 1)) return false;
    const char* bytes = e.data + (at - e.offset);
    const off_t stop = std::min(end, e.offset + static_cast<off_t>(e.size));
    const auto n = static_cast<std::size_t>(stop - at);
    if (bytes[0] != 0 || std::memcmp(bytes, bytes + 1, n - 1) != 0) return false;
    at += static_cast<off_t>(n);
  }
  return true;
}

TagLib::ByteVector ReadStream::cached(off_t offset, std::size_t length) {
  const Extent e = extentAt(offset, length);  // most often all of it: copied straight out
  if (!e.holds(offset, length)) return across(e, offset, length);
  const char* from = e.data + (offset - e.offset);
  gave(from, length);
  return e.whole ? wholePart(offset, length)
                 : TagLib::ByteVector(from, static_cast<unsigned int>(length));
}

TagLib::ByteVector ReadStream::across(Extent e, off_t offset, std::size_t length) {
  // The read goes on in the extent that holds where the last one ended.
  TagLib::ByteVector out(static_cast<unsigned int>(length), '\0');
  std::size_t done = 0;
  for (off_t at = offset; e.holds(at, 1);) {
    const auto start = static_cast<std::size_t>(at - e.offset);
    const std::size_t n = std::min(length - done, e.size - start);
    std::memcpy(out.data() + done, e.data + start, n);
    done += n;
    at += static_cast<off_t>(n);
    if (done == length) break;
    e = extentAt(at, length - done);
  }
  if (done < length) out.resize(static_cast<unsigned int>(done));
  gave(std::as_const(out).data(), done);
  return out;
}

TagLib::ByteVector ReadStream::uncached(off_t offset, std::size_t length) {
  if (planner_.holdsWhole(offset, length)) {
    gave(buffers_.whole().data() + offset, length);
    return wholePart(offset, length);
  }
  TagLib::ByteVector out(static_cast<unsigned int>(length), '\0');
  const std::size_t got = readFully(out.data(), length, offset);
  if (got < length) out.resize(static_cast<unsigned int>(got));
  gave(std::as_const(out).data(), got);
  return out;
}

TagLib::ByteVector ReadStream::wholePart(off_t offset, std::size_t length) const {
  return buffers_.whole().mid(static_cast<unsigned int>(offset), static_cast<unsigned int>(length));
}

ReadStream::Extent ReadStream::extentAt(off_t offset, std::size_t length) {
  const Fetch f = planner_.plan(offset, length, asked_);
  const bool whole = f.slot == FetchPlanner::wholeSlot;
  if (f.end > f.start) {
    if (f.hintEnd > f.hintStart)
      posix_fadvise(fd_, f.hintStart, f.hintEnd - f.hintStart, POSIX_FADV_WILLNEED);
    char* to = whole ? buffers_.whole(static_cast<std::size_t>(size_)) : buffers_.at(f.slot);
    planner_.fetched(f, readFully(to, static_cast<std::size_t>(f.end - f.start), f.start));
  }
  const char* data = whole ? buffers_.whole().data() : buffers_.at(f.slot);
  return {planner_.heldFrom(f.slot), planner_.heldSize(f.slot), data, whole};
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

bool ReadStream::prefetch(const CheckedFile& file) {
  const int fd = file.fd();
  if (fd < 0 || file.size() == 0) return true;
  char first;
  iovec part{&first, 1};
  if (preadv2(fd, &part, 1, 0, RWF_NOWAIT) == 1) return true;
  const ReadAhead::Ranges bytes = ReadAhead::bytesOf(file.size());
  for (int i = 0; i < bytes.count; ++i)
    posix_fadvise(fd, bytes.range[i].start, bytes.range[i].length, POSIX_FADV_WILLNEED);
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
