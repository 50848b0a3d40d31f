#pragma once

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CheckedFile.h"
#include "Tuning.h"

class ReadStream;

// The read-ahead of a folder on a cold disk: which files are asked for ahead of the one being
// read, and which bytes of each.
//
// Once two files in a row have had to wait for the disk, the next few are asked for ahead, in
// batches, so that the disk works while the library parses; a folder in memory, or one with
// only a few files on the disk, costs nothing more. Asking stops again once a few files in a
// row were in memory already. No entry is asked for twice, nor one that is being read.
//
// Whoever asks takes the entries one by one (`next`) and answers for each (`answered`); the
// rule holds however far behind the reading that asking runs.
class ReadAhead {
 public:
  explicit ReadAhead(std::size_t entries) : entries_(entries) {}

  // Entry `i` is being read: it, and those before it, are asked for no more.
  void reading(std::size_t i);
  // Entry `i` has just been read; `waited` says whether it came from the disk.
  void after(std::size_t i, bool waited);
  // The next entry to ask for, if any.
  std::optional<std::size_t> next();
  bool hasNext() const { return asked_ < end_; }
  // Whether `next` would give entry `i`.
  bool isNext(std::size_t i) const { return asked_ == i && asked_ < end_; }
  // Whether the entry `next` gave last was in memory already.
  void answered(bool inMemory);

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
  bool asking_ = false;
  std::size_t waits_ = 0;     // how many files in a row had to wait
  std::size_t asked_ = 0;     // the entries before this index have been asked for, or passed
  std::size_t end_ = 0;       // and those from there to this one are to be asked for
  std::size_t inMemory_ = 0;  // of the last ones answered for, how many in a row needed nothing
};

// A folder's entries read with the read-ahead. The asking runs on a thread of its own, started
// when the read-ahead first asks (a folder in memory never makes one) and joined at the end,
// so that the kernel's work of filling the page cache is done on another core than the
// report's; with only one core to run on, there is no thread, and the report asks itself. Each
// entry asked for is opened there (the checked open), its bytes asked for through that
// descriptor, and the file kept until the entry's turn, so that it is opened once; the report
// reads it through a stream made of it. What is read is the file opened (and checked) when
// asked for, whatever lies at its name by then. At most tuning::filesAhead files are kept, two
// descriptors each. The thread only opens, asks and closes; the report makes the streams.
class FolderAhead {
 public:
  // How an entry is opened and asked for, on the thread: `inMemory` tells whether there was
  // no need. The checked open and ReadStream::prefetch, unless a test holds it up.
  using Open = CheckedFile (*)(const char* path, bool& inMemory);
  static CheckedFile openAndAsk(const char* path, bool& inMemory);

  explicit FolderAhead(const std::vector<std::string>& entries, Open open = openAndAsk);
  ~FolderAhead();
  FolderAhead(const FolderAhead&) = delete;
  FolderAhead& operator=(const FolderAhead&) = delete;

  // The stream of the file opened for entry `i` when it was asked for, or null: then none
  // was. Waits for the thread while it is opening entry `i`; asks for it here if it is the
  // next to ask for and the thread has not come to it.
  std::unique_ptr<ReadStream> take(std::size_t i);
  // Entry `i` has just been read; `waited` says whether it came from the disk.
  void after(std::size_t i, bool waited);
  // Files kept, once every entry asked for so far has been opened (it waits for that).
  std::size_t kept();
  // How many times `take` has waited for the thread.
  std::size_t waitedForThread();

 private:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  struct Kept {
    std::size_t entry = none;
    CheckedFile file;
  };

  void askAll();
  // Keeps the file opened for entry `e`, and answers for it.
  void keep(std::size_t e, CheckedFile&& file, bool inMemory);
  // Opens and asks for entry `e` on this thread, and keeps it.
  void askHere(std::size_t e);

  const std::vector<std::string>& entries_;
  const Open open_;
  // The entries kept ahead are the filesAhead after the one just read: each has a place of
  // its own here, `entry % filesAhead`.
  std::array<Kept, tuning::filesAhead> kept_;
  std::thread thread_;        // until it runs, nothing here is shared
  bool threadTried_ = false;  // made once, or found not worth it or not to be had: not again
  // Held for all below, and for `ahead_` and `kept_` once the thread runs.
  std::mutex mutex_;
  std::condition_variable toThread_;  // more to ask for, or the end
  std::condition_variable toMain_;    // the entry `take` waits for is kept
  ReadAhead ahead_;
  std::size_t opening_ = none;  // the entry the thread is opening
  bool threadWaits_ = false;
  bool mainWaits_ = false;
  bool ending_ = false;
  std::size_t waitedForThread_ = 0;
};
