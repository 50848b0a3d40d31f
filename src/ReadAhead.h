#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ReadStream;

// The read-ahead of a folder on a cold disk: which files are asked for ahead of the one being
// read, and which bytes of each.
//
// Once two files in a row have had to wait for the disk, the next few are asked for ahead, in
// batches, so that the disk works while the library parses; a folder in memory, or one with
// only a few files on the disk, costs nothing more. Asking stops again once a few files in a
// row were in memory already. No entry is asked for twice.
class ReadAhead {
 public:
  // `ask(i)` asks for entry `i` of `entries`, and tells whether it was in memory already.
  ReadAhead(std::size_t entries, std::function<bool(std::size_t)> ask)
      : entries_(entries), ask_(std::move(ask)) {}

  // Entry `i` has just been read; `waited` says whether it came from the disk.
  void after(std::size_t i, bool waited);

  // The bytes of a file of `size` bytes that the library will read, to ask for: from, length.
  struct Range {
    off_t start = 0;
    off_t length = 0;
  };
  struct Ranges {
    std::array<Range, 2> range;
    int count = 0;
  };
  static Ranges bytesOf(off_t size);

 private:
  std::size_t entries_;
  std::function<bool(std::size_t)> ask_;
  bool asking_ = false;
  std::size_t waits_ = 0;     // how many files in a row had to wait
  std::size_t asked_ = 0;     // the entries before this index have been asked for
  std::size_t inMemory_ = 0;  // of the last ones asked for, how many in a row needed nothing
};

// A folder's entries read with the read-ahead: each entry asked for is opened then, its bytes
// asked for through that stream, and the stream kept until the entry's turn, so that it is
// opened once. What is read is the file the stream opened (and checked) when asked for,
// whatever lies at its name by then. At most tuning::filesAhead streams are kept, two
// descriptors each.
class FolderAhead {
 public:
  explicit FolderAhead(const std::vector<std::string>& entries);
  ~FolderAhead();
  FolderAhead(const FolderAhead&) = delete;
  FolderAhead& operator=(const FolderAhead&) = delete;

  // The stream opened for entry `i` when it was asked for, or null: then none was.
  std::unique_ptr<ReadStream> take(std::size_t i);
  // Entry `i` has just been read; `waited` says whether it came from the disk.
  void after(std::size_t i, bool waited) { ahead_.after(i, waited); }
  // Streams kept now.
  std::size_t kept() const { return opened_.size(); }

 private:
  const std::vector<std::string>& entries_;
  std::map<std::size_t, std::unique_ptr<ReadStream>> opened_;
  ReadAhead ahead_;
};
