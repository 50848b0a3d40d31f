#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>

#include <taglib/tiostream.h>

#include "CheckedFile.h"
#include "HoleMap.h"
#include "Tuning.h"
#include "ZeroSteps.h"

// One regular file, opened read-only for the tagging library, read through a few cached
// extents with pread. Seen from the library it behaves as TagLib::FileStream does, except that
// it never writes, that a step back through zeros after one that gave zeros gets a single zero
// byte (TagLib's backward searches take it as they take the zeros), and that it gives at most
// `readLimit` distinct bytes of the file, `scanLimit` of them in short reads: once a read runs
// into either, the file reads as ended, so no file can keep the report busy for long or make
// it hold much memory.
class ReadStream : public TagLib::IOStream {
 public:
  static constexpr off_t readLimit = tuning::readLimit;
  static constexpr off_t scanLimit = tuning::scanLimit;

  // Opens `path` only when it is a regular file (after following links), and opens for
  // reading only the file that was looked at: never a pipe, socket or device put at the name.
  // Where /proc is not mounted, this holds only for what is read: the name is opened a second
  // time, and what was put there in between is then opened (without waiting, and never as a
  // controlling terminal) and closed unread, unless it is the same regular file.
  // `path` must outlive the stream.
  explicit ReadStream(const char* path);
  // The same, and only if the file is still the one `checked` describes (device and inode).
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

  // Distinct bytes of the file the library has been given so far, each counted once.
  off_t bytesRead() const { return counted_; }
  // Bytes the library asked for, however often, and bytes read from the file for them
  // (holes are not read).
  off_t bytesAsked() const { return asked_; }
  off_t bytesFetched() const { return fetched_; }
  // Whether the first read had to wait for the disk: the file was not in memory.
  bool waitedForDisk() const { return waited_; }
  // Asks the kernel to bring the head and tail of the file into memory, without waiting;
  // true when there was no need, the head being in memory already.
  bool prefetch() const;

 private:
  // A fetch starts small, as the library reads a few KiB at a song's head and tail (a small
  // song comes in one fetch), and doubles while it reads on from where the last one ended (an
  // Ogg stream's pages), or back from where it began (a search from the end backwards).
  // Smaller first fetches cost more calls than the copying they save, except where the library
  // jumps from one small part to the next, each in a call of its own however much it fetches
  // (the headers of a fragmented MP4's fragments, 64 KB apart): after two jumps in a row that
  // used little (`smallUse`) of their fetch and asked little else, a jump between the head and
  // the tail fetches only the most such a jump used. A read on from such a fetch, or just
  // before it, fetches `firstFetch` again; after `maxOverflows` of them, so do all jumps.
  static constexpr std::size_t firstFetch = tuning::firstFetch;
  static constexpr std::size_t smallUse = tuning::smallUse;
  static constexpr int maxOverflows = tuning::maxOverflows;
  static constexpr std::size_t largestFetch = tuning::largestFetch;
  struct Extent {
    off_t offset = 0;
    std::size_t size = 0;  // 0: empty
    unsigned lastUse = 0;
    std::unique_ptr<char[]> data;  // 2 * largestFetch bytes
  };

  ReadStream(const char* path, const struct stat* checked);
  // How many of `length` bytes from `offset` the read limits let through; counts them.
  std::size_t allow(off_t offset, std::size_t length);
  // Whether the `length` bytes from `offset` are all zeros (a hole, or fetched zeros).
  bool zerosAt(off_t offset, std::size_t length);
  std::size_t copyOut(char* out, std::size_t length, off_t offset);
  const Extent& extentAt(off_t offset, std::size_t length);
  std::size_t readFully(char* out, std::size_t length, off_t offset);
  ssize_t fetch(char* out, std::size_t length, off_t offset);

  const char* path_;
  CheckedFile file_;
  const int fd_;
  const off_t size_;
  HoleMap holes_;
  ZeroSteps zeroSteps_;
  off_t position_ = 0;
  off_t counted_ = 0;
  off_t scanned_ = 0;  // of counted_, in short reads
  bool ended_ = false;  // a read ran into a limit
  off_t asked_ = 0;
  off_t fetched_ = 0;
  std::map<off_t, off_t> given_;  // the parts given so far: start, end; apart, not touching
  unsigned uses_ = 0;
  off_t lastFetchStart_ = -1;
  // What a walk backwards has asked the kernel for lies from here on.
  off_t askedBelow_ = std::numeric_limits<off_t>::max();
  off_t lastFetchEnd_ = -1;
  std::size_t window_ = firstFetch;
  // The last fetch for a jump elsewhere, where it was read from, how far on from there reads
  // went in it, and bytes asked by then; whether it was a small one; wasted jumps in a row,
  // and the most that one used.
  const Extent* jumped_ = nullptr;
  off_t jumpStart_ = 0, jumpReach_ = 0, jumpAsked_ = 0;
  bool smallJump_ = false;
  int wastedJumps_ = 0;
  int overflows_ = 0;  // reads past a small fetch
  std::size_t smallFetch_ = 0;
  bool probed_ = false;
  bool waited_ = false;
  std::array<Extent, 4> extents_;
};
