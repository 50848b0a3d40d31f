#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include <taglib/tiostream.h>

// One regular file, opened read-only for the tagging library, read through a few cached
// blocks with pread. Seen from the library it behaves as TagLib::FileStream does, except that
// it never writes and never reads more than `readLimit` bytes of the file (each counted once,
// in whole blocks): past that the file reads as ended, so no file can keep the report busy
// for long.
class ReadStream : public TagLib::IOStream {
 public:
  static constexpr off_t readLimit = off_t{64} << 20;

  // Opens `path` only when it is a regular file (after following links), and only when the
  // file opened is the one that was checked: never a pipe, socket or device put there in
  // between. `path` must outlive the stream.
  explicit ReadStream(const char* path);
  // The second half of that: opens `path` only if it is still the regular file `checked`
  // describes (the same device and inode).
  ReadStream(const char* path, const struct stat& checked);
  ~ReadStream() override;
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;

  TagLib::FileName name() const override { return path_; }
  TagLib::ByteVector readBlock(std::size_t length) override;
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, TagLib::offset_t, std::size_t) override {}
  void removeBlock(TagLib::offset_t, std::size_t) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return fd_ >= 0; }
  void seek(TagLib::offset_t offset, Position p = Beginning) override;
  TagLib::offset_t tell() const override { return position_; }
  TagLib::offset_t length() override { return size_; }
  void truncate(TagLib::offset_t) override {}

  // Bytes of the file read so far, each counted once, in whole blocks.
  off_t bytesRead() const { return static_cast<off_t>(seen_.size() * blockSize); }
  // Whether the first read had to wait for the disk: the file was not in memory.
  bool waitedForDisk() const { return waited_; }
  // Asks the kernel to bring the head and tail of the file into memory, without waiting;
  // true when there was no need, the head being in memory already.
  bool prefetch() const;

 private:
  static constexpr std::size_t blockSize = 64 * 1024;
  struct Block {
    off_t index = -1;
    std::size_t size = 0;  // short at the end of the file
    unsigned lastUse = 0;
    std::unique_ptr<char[]> data;
  };

  std::size_t readAt(char* out, std::size_t length, off_t offset);
  ssize_t fetch(char* out, std::size_t length, off_t offset);
  // Whether block `index` may be read: it has been before, or the limit allows one more.
  bool mayRead(off_t index);
  // How much of `length` bytes from `offset` the limit allows, in whole blocks.
  std::size_t allowedFrom(off_t offset, std::size_t length);
  const Block& block(off_t index);

  const char* path_;
  int fd_ = -1;
  off_t size_ = 0;
  off_t position_ = 0;
  unsigned uses_ = 0;
  bool probed_ = false;
  bool waited_ = false;
  std::array<Block, 4> blocks_;
  std::vector<off_t> seen_;  // the blocks read so far, in order
};
