#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <map>
#include <memory>

#include <taglib/tiostream.h>

// One regular file, opened read-only for the tagging library, read through a few cached
// extents with pread. Seen from the library it behaves as TagLib::FileStream does, except that
// it never writes and never gives more than `readLimit` distinct bytes of the file: past that
// the file reads as ended, so no file can keep the report busy for long.
class ReadStream : public TagLib::IOStream {
 public:
  // Sized so that no real file reaches it: a FLAC with ten 16 MiB pictures (the largest block
  // the format has), an MP3 with a 70 MiB cover, a 10-hour fragmented M4A and a download cut
  // short whose frame scan crosses 80 MB of zeros all read whole. TagLib scans this much of a
  // hostile file in about 5 s, and holds at most a few copies of it.
  static constexpr off_t readLimit = off_t{192} << 20;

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
  // Whether the first read had to wait for the disk: the file was not in memory.
  bool waitedForDisk() const { return waited_; }
  // Asks the kernel to bring the head and tail of the file into memory, without waiting;
  // true when there was no need, the head being in memory already.
  bool prefetch() const;

 private:
  // A fetch starts small, as the library reads a few KiB at a song's head and tail (a small
  // song comes in one fetch), and doubles while it reads on from where the last one ended (an
  // Ogg stream's pages). Smaller first fetches cost more calls than the copying they save.
  static constexpr std::size_t firstFetch = 16 * 1024;
  static constexpr std::size_t largestFetch = 64 * 1024;
  struct Extent {
    off_t offset = 0;
    std::size_t size = 0;  // 0: empty
    unsigned lastUse = 0;
    std::unique_ptr<char[]> data;  // 2 * largestFetch bytes
  };

  ReadStream(const char* path, const struct stat* checked);
  // How many of `length` bytes from `offset` the read limit lets through; counts them.
  std::size_t allow(off_t offset, std::size_t length);
  std::size_t copyOut(char* out, std::size_t length, off_t offset);
  const Extent& extentAt(off_t offset, std::size_t length);
  std::size_t readFully(char* out, std::size_t length, off_t offset);
  ssize_t fetch(char* out, std::size_t length, off_t offset);

  const char* path_;
  int pathFd_ = -1;
  int fd_ = -1;
  off_t size_ = 0;
  off_t position_ = 0;
  off_t counted_ = 0;
  std::map<off_t, off_t> given_;  // the parts given so far: start, end; apart, not touching
  unsigned uses_ = 0;
  off_t lastFetchEnd_ = -1;
  std::size_t window_ = firstFetch;
  bool probed_ = false;
  bool waited_ = false;
  std::array<Extent, 4> extents_;
};
