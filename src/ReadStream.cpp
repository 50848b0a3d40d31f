#include "ReadStream.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

struct stat checkedStat(const char* path) {
  struct stat named;
  if (stat(path, &named) != 0) named.st_mode = 0;
  return named;
}

}  // namespace

// Opening a device can have effects of its own, and a pipe would block: only a regular file is
// opened, and only if it is still that file once open (O_NONBLOCK keeps a pipe put there in
// between from blocking the open).
ReadStream::ReadStream(const char* path) : ReadStream(path, checkedStat(path)) {}

ReadStream::ReadStream(const char* path, const struct stat& named) : path_(path) {
  if (!S_ISREG(named.st_mode)) return;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    close(fd);
    return;
  }
  fd_ = fd;
  size_ = opened.st_size;
}

ReadStream::~ReadStream() {
  if (fd_ >= 0) close(fd_);
}

TagLib::ByteVector ReadStream::readBlock(std::size_t length) {
  if (fd_ < 0 || length == 0) return {};
  // The same cuts as FileStream's: a long request to the file's length, then to what a
  // ByteVector can hold.
  if (length > 1024 && length > static_cast<std::size_t>(size_))
    length = static_cast<std::size_t>(size_);
  const off_t left = position_ < size_ ? size_ - position_ : 0;
  const std::size_t wanted =
      std::min<std::size_t>(static_cast<unsigned int>(length), static_cast<std::size_t>(left));
  if (wanted == 0) return {};

  // A short read inside one block is copied straight out of it.
  const off_t index = position_ / static_cast<off_t>(blockSize);
  const std::size_t start = static_cast<std::size_t>(position_ % static_cast<off_t>(blockSize));
  if (wanted <= blockSize - start) {
    const Block& b = block(index);
    const std::size_t got = b.size > start ? std::min(wanted, b.size - start) : 0;
    position_ += static_cast<off_t>(got);
    return TagLib::ByteVector(b.data.get() + start, static_cast<unsigned int>(got));
  }

  // Longer ones are read straight from the file, as far as the read limit lets them.
  const std::size_t allowed = wanted <= blockSize ? wanted : allowedFrom(position_, wanted);
  if (allowed == 0) return {};
  TagLib::ByteVector out(static_cast<unsigned int>(allowed), '\0');
  const std::size_t got = readAt(out.data(), allowed, position_);
  out.resize(static_cast<unsigned int>(got));
  position_ += static_cast<off_t>(got);
  return out;
}

std::size_t ReadStream::readAt(char* out, std::size_t length, off_t offset) {
  if (length <= blockSize) {  // at most two blocks
    std::size_t done = 0;
    while (done < length) {
      const off_t at = offset + static_cast<off_t>(done);
      const Block& b = block(at / static_cast<off_t>(blockSize));
      const std::size_t start = static_cast<std::size_t>(at % static_cast<off_t>(blockSize));
      if (b.size <= start) break;
      const std::size_t n = std::min(length - done, b.size - start);
      std::memcpy(out + done, b.data.get() + start, n);
      done += n;
      if (b.size < blockSize) break;
    }
    return done;
  }
  // Long reads (a cover, a whole tag) go straight into the caller's buffer.
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = fetch(out + done, length - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool ReadStream::mayRead(off_t index) {
  const auto known = std::lower_bound(seen_.begin(), seen_.end(), index);
  if (known != seen_.end() && *known == index) return true;
  if (static_cast<off_t>(seen_.size() * blockSize) >= readLimit) return false;
  seen_.insert(known, index);
  return true;
}

std::size_t ReadStream::allowedFrom(off_t offset, std::size_t length) {
  const off_t block = static_cast<off_t>(blockSize);
  std::size_t allowed = 0;
  for (off_t index = offset / block; allowed < length && mayRead(index); ++index)
    allowed = std::min(length, static_cast<std::size_t>((index + 1) * block - offset));
  return allowed;
}

const ReadStream::Block& ReadStream::block(off_t index) {
  ++uses_;
  Block* slot = &blocks_[0];
  for (Block& b : blocks_) {
    if (b.index == index) {
      b.lastUse = uses_;
      return b;
    }
    if (b.lastUse < slot->lastUse) slot = &b;
  }
  // Fill the least recently used slot. Past the read limit, or past the end the file had
  // when it was opened, there is nothing more to read.
  slot->index = index;
  slot->lastUse = uses_;
  slot->size = 0;
  const off_t offset = index * static_cast<off_t>(blockSize);
  if (offset >= size_) return *slot;
  if (!mayRead(index)) return *slot;
  const std::size_t wanted =
      static_cast<std::size_t>(std::min(static_cast<off_t>(blockSize), size_ - offset));
  if (!slot->data) slot->data.reset(new char[blockSize]);
  while (slot->size < wanted) {
    const ssize_t got = fetch(slot->data.get() + slot->size, wanted - slot->size,
                              offset + static_cast<off_t>(slot->size));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    slot->size += static_cast<std::size_t>(got);
  }
  return *slot;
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
  // O_NONBLOCK was for the open; a file system that honours it for reads gets a blocking one.
  if (got < 0 && errno == EAGAIN && fcntl(fd_, F_SETFL, O_RDONLY) == 0)
    return pread(fd_, out, length, offset);
  return got;
}

bool ReadStream::prefetch() const {
  if (fd_ < 0 || size_ == 0) return true;
  char first;
  iovec part{&first, 1};
  if (preadv2(fd_, &part, 1, 0, RWF_NOWAIT) == 1) return true;
  // The library reads a file's first and last blocks; the audio between stays on the disk.
  constexpr off_t head = 2 * blockSize;
  constexpr off_t tail = blockSize;
  posix_fadvise(fd_, 0, head, POSIX_FADV_WILLNEED);
  if (size_ > head) posix_fadvise(fd_, std::max(head, size_ - tail), tail, POSIX_FADV_WILLNEED);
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
