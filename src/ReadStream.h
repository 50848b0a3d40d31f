#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include <taglib/tiostream.h>

#include "CheckedFile.h"
#include "ExtentBuffers.h"
#include "FetchPlanner.h"
#include "HoleMap.h"
#include "ReadBudget.h"
#include "Tuning.h"
#include "ZeroSteps.h"

// One regular file, opened read-only for the tagging library, read through a few cached
// extents with pread. Seen from the library it behaves as TagLib::FileStream does, except that
// it never writes, that a search's step through zeros, once the search has gone through a
// few, gets a single zero byte (ZeroSteps.h), and that it gives at most `readLimit` distinct
// bytes of the file, `scanLimit` of them in short reads: once a read runs into either, the
// file reads as ended, so no file can keep the report busy for long or make it hold much
// memory.
class ReadStream : public TagLib::IOStream {
 public:
  static constexpr off_t readLimit = tuning::readLimit;
  static constexpr off_t scanLimit = tuning::scanLimit;

  // Opens `path` only when it is a regular file, and only the file that was looked at
  // (CheckedFile.h). `path` must outlive the stream.
  explicit ReadStream(const char* path);
  // The same, and only if the file is still the one `checked` describes (device and inode).
  ReadStream(const char* path, const struct stat& checked);
  // `file`, opened (and checked) from `path` before.
  ReadStream(const char* path, CheckedFile&& file);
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

  // Distinct bytes of the file the library has been given so far, each counted once.
  off_t bytesRead() const { return budget_.given(); }
  // Bytes the library asked for, however often, and bytes read from the file for them
  // (holes are not read).
  off_t bytesAsked() const { return asked_; }
  off_t bytesFetched() const { return fetched_; }
  // Whether the first read had to wait for the disk: the file was not in memory.
  bool waitedForDisk() const { return waited_; }
  // Asks the kernel to bring what the library will read into memory (ReadAhead::bytesOf),
  // without waiting; true when there was no need, the head being in memory already.
  bool prefetch() const { return prefetch(file_); }
  // The same for a file opened and not read yet.
  static bool prefetch(const CheckedFile& file);

 private:
  // Bytes of one extent.
  struct Extent {
    off_t offset;
    std::size_t size;
    const char* data;
    bool whole;  // the whole file's: reads are parts of it
    // Whether it holds the `n` bytes from `at`.
    bool holds(off_t at, std::size_t n) const {
      return at >= offset && at + static_cast<off_t>(n) <= offset + static_cast<off_t>(size);
    }
  };

  ReadStream(const char* path, const struct stat* checked);
  // How many of `length` bytes a read from here gives, as FileStream cuts it.
  std::size_t wanted(std::size_t length) const;
  // Whether the `length` bytes from `offset`, a short read's, are all zeros (a hole, or fetched
  // zeros).
  bool zerosAt(off_t offset, std::size_t length);
  // The `length` bytes from `offset` of a short read, and of a long one.
  TagLib::ByteVector cached(off_t offset, std::size_t length);
  TagLib::ByteVector uncached(off_t offset, std::size_t length);
  // A short read that `e` holds only the start of, if any.
  TagLib::ByteVector across(Extent e, off_t offset, std::size_t length);
  TagLib::ByteVector wholePart(off_t offset, std::size_t length) const;
  // The read gives `n` bytes: the position moves on past them.
  void gave(const char* bytes, std::size_t n);
  // The extent that holds `offset`, fetched when none does (it may then end before it).
  Extent extentAt(off_t offset, std::size_t length);
  std::size_t readFully(char* out, std::size_t length, off_t offset);
  ssize_t fetch(char* out, std::size_t length, off_t offset);

  const char* path_;
  CheckedFile file_;
  const int fd_;
  const off_t size_;
  HoleMap holes_;
  ZeroSteps zeroSteps_;
  ReadBudget budget_;
  FetchPlanner planner_;
  ExtentBuffers buffers_;
  off_t position_ = 0;
  off_t asked_ = 0;
  off_t fetched_ = 0;
  bool probed_ = false;
  bool waited_ = false;
};
