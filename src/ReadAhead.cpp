/*
 * Works out which entries of a folder to ask for early, and opens them while earlier ones are
 * being read. ReadAhead is pure bookkeeping: the entries from asked_ up to end_ are still to be
 * asked for. FolderAhead's after() widens that span, the thread (or the caller itself) takes
 * entries from it and files the opened ones in kept_, and take() turns a kept file into a stream.
 * Once the thread runs, both sides touch this state only under mutex_.
 */
#include "ReadAhead.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "ReadStream.h"

void ReadAhead::reading(std::size_t i) {
  asked_ = std::max(asked_, i + 1);
  // end_ never falls below asked_: an entry read before it was asked for leaves the span empty,
  // not inverted.
  end_ = std::max(end_, asked_);
}

void ReadAhead::after(std::size_t i, bool waited) {
  waits_ = waited ? waits_ + 1 : 0;
  if (waits_ >= 2 && !asking_) {
    asking_ = true;
    inMemory_ = 0;
  }
  reading(i);
  if (!asking_ || end_ >= i + 1 + tuning::refillBelow) return;
  // Reaches at most from i + 1 to i + filesAhead: that many consecutive indexes differ modulo
  // filesAhead, so no two share a place in kept_.
  end_ = std::max(end_, std::min(entries_, i + 1 + tuning::filesAhead));
}

std::optional<std::size_t> ReadAhead::next() {
  if (asked_ >= end_) return std::nullopt;
  return asked_++;
}

void ReadAhead::answered(bool inMemory) {
  inMemory_ = inMemory ? inMemory_ + 1 : 0;
  if (inMemory_ < tuning::inMemoryToStop) return;
  asking_ = false;
  end_ = asked_;  // the rest of the batch is not asked for
}

ReadAhead::Ranges ReadAhead::bytesOf(off_t size) {
  Ranges r;
  if (size <= tuning::prefetchWhole) {
    r.range[r.count++] = {0, size};
    return r;
  }
  r.range[r.count++] = {0, tuning::prefetchHead};
  // `size` is above prefetchWhole here, so the start stays at or above zero as long as
  // prefetchTail is no larger than that.
  r.range[r.count++] = {size - tuning::prefetchTail, tuning::prefetchTail};
  return r;
}

namespace {

// Whether this process may run on more than one core.
bool otherCore() {
  cpu_set_t cores;
  // A failed call counts as more than one core, so the thread is then tried.
  return sched_getaffinity(0, sizeof cores, &cores) != 0 || CPU_COUNT(&cores) > 1;
}

}  // namespace

// `entries` is held by reference and read by the thread without the lock, so it must outlive this
// object and stay unchanged.
FolderAhead::FolderAhead(const std::vector<std::string>& entries, Open open)
    : entries_(entries), open_(open), ahead_(entries.size()) {}

FolderAhead::~FolderAhead() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock: otherwise the thread could test ending_, miss both the change and the
    // signal, and sleep while join() waits for it.
    ending_ = true;
  }
  toThread_.notify_one();
  thread_.join();
}

CheckedFile FolderAhead::openAndAsk(const char* path, bool& inMemory) {
  CheckedFile file(path, nullptr);
  inMemory = ReadStream::prefetch(file);
  return file;
}

void FolderAhead::keep(std::size_t e, CheckedFile&& file, bool inMemory) {
  Kept& k = kept_[e % kept_.size()];
  k.entry = e;
  k.file = std::move(file);
  ahead_.answered(inMemory);
}

void FolderAhead::askHere(std::size_t e) {
  bool inMemory;
  CheckedFile file = open_(entries_[e].c_str(), inMemory);
  keep(e, std::move(file), inMemory);
}

void FolderAhead::after(std::size_t i, bool waited) {
  if (thread_.joinable()) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ahead_.after(i, waited);
      wake = threadWaits_ && ahead_.hasNext();
    }
    if (wake) toThread_.notify_one();
    return;
  }
  ahead_.after(i, waited);
  if (!ahead_.hasNext()) return;
  // On one core the thread would only take turns with the report, at the cost of the turns.
  const bool tryThread = !threadTried_ && otherCore();
  threadTried_ = true;
  if (tryThread) {
    try {
      thread_ = std::thread(&FolderAhead::askAll, this);
      return;
    } catch (const std::system_error&) {
      // No thread to be had (a limit on processes).
    }
  }
  // No thread, or none worth having: asked for here, as the thread would.
  while (const std::optional<std::size_t> e = ahead_.next()) askHere(*e);
}

void FolderAhead::askAll() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    const std::optional<std::size_t> e = ahead_.next();
    if (!e) {
      if (mainWaits_) toMain_.notify_one();  // kept() waits for all asked for
      threadWaits_ = true;
      toThread_.wait(lock);
      threadWaits_ = false;
      continue;
    }
    // Set before the lock is let go: next() has already passed this entry, so only opening_ tells
    // take() that its file is still coming.
    opening_ = *e;
    lock.unlock();
    bool inMemory;
    CheckedFile file = open_(entries_[*e].c_str(), inMemory);
    lock.lock();
    keep(*e, std::move(file), inMemory);
    opening_ = none;
    if (mainWaits_) toMain_.notify_one();
  }
}

std::unique_ptr<ReadStream> FolderAhead::take(std::size_t i) {
  CheckedFile file;
  {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (thread_.joinable()) {
      lock.lock();
      if (opening_ == i) {
        ++waitedForThread_;
        mainWaits_ = true;
        toMain_.wait(lock, [&] { return opening_ != i; });
        mainWaits_ = false;
      } else if (ahead_.isNext(i)) {
        // The thread is behind: asked for as it would have been, the lock held so that the
        // answers come in turn.
        ahead_.next();
        askHere(i);
      }
      // Passes entry i even if it was never asked for, so that the thread does not open it later.
      ahead_.reading(i);
    }
    Kept& k = kept_[i % kept_.size()];
    if (k.entry != i) return nullptr;
    k.entry = none;
    file = std::move(k.file);
  }
  return std::make_unique<ReadStream>(entries_[i].c_str(), std::move(file));
}

std::size_t FolderAhead::kept() {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (thread_.joinable()) {
    lock.lock();
    mainWaits_ = true;
    // The thread signals after each file and when it runs out of entries; without a thread,
    // after() has asked for everything before it returns.
    toMain_.wait(lock, [&] { return !ahead_.hasNext() && opening_ == none; });
    mainWaits_ = false;
  }
  return static_cast<std::size_t>(
      std::count_if(kept_.begin(), kept_.end(), [](const Kept& k) { return k.entry != none; }));
}

std::size_t FolderAhead::waitedForThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitedForThread_;
}
