#include "TerminalWriter.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <streambuf>
#include <system_error>
#include <thread>

#include "Tuning.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes the `size` bytes at `data` to `fd`, through short writes and interruptions: 0, or the
// reason the write failed.
int writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    if (wrote == 0) return EIO;  // no progress, and no reason given
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return 0;
}

}  // namespace

// The stream's buffer. The report fills one buffer while the thread writes the other; and
// when the report comes slowly, the thread writes the whole blocks of the one being filled
// while the report goes on past them.
class TerminalWriter::Buffers : public std::streambuf {
 public:
  Buffers(std::ostream& out, int fd) : out_(out), own_(out.rdbuf()), fd_(fd) {
    setp(buffer_[0], buffer_[0] + sizeof buffer_[0]);
    try {
      thread_ = std::thread(&Buffers::writeAsGiven, this);
    } catch (const std::system_error&) {
      // No thread to be had (a limit on processes): the main thread writes, as the thread would.
    }
    out_.rdbuf(this);
  }
  ~Buffers() override {
    sync();
    if (thread_.joinable()) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
      }
      toWrite_.notify_one();
      thread_.join();
    }
    out_.rdbuf(own_);
  }

  void blockEnded() {
    if (!(thread_.joinable() ? commit() : writeCommittedWhenDue())) out_.setstate(std::ios::badbit);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!handOver()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return handOver() && waitForWrites() ? 0 : -1; }

 private:
  // Bytes the report has put into the buffer being filled.
  std::size_t filled() const { return static_cast<std::size_t>(pptr() - pbase()); }

  // True; false, errno set to the reason, once a write has failed.
  bool noError() const {
    if (error_ == 0) return true;
    errno = error_;
    return false;
  }

  // The main thread's side.

  // Marks all the buffer being filled holds as whole blocks, for the thread to write once the
  // interval has passed since its last write. Once per block, so it only takes the lock, and
  // wakes the thread only when it waits for nothing else. False once a write has failed.
  bool commit() {
    bool wake = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!noError()) return false;
      committed_ = filled();
      wake = waitsForBlocks_;
      waitsForBlocks_ = false;
    }
    if (wake) toWrite_.notify_one();
    return true;
  }
  // Waits until the thread is done with the buffer handed over last. False once a write has
  // failed.
  bool waitForWrites() {
    std::unique_lock<std::mutex> lock(mutex_);
    allWritten_.wait(lock, [this] { return !handed_; });
    return noError();
  }
  // Gives the rest of the buffer being filled to the thread, once that is done with the other
  // buffer, and goes on filling that one. False once a write has failed: nothing more is
  // written.
  bool handOver() {
    if (!waitForWrites()) return false;
    if (filled() == 0) return true;
    if (!thread_.joinable()) {
      const bool wrote = writeSelf(filled());
      written_ = 0;
      setp(pbase(), epptr());
      return wrote;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      handed_ = true;
      handedSize_ = filled();
      committed_ = 0;  // of the next buffer, which the thread is not on until it is done
    }
    toWrite_.notify_one();
    filling_ = 1 - filling_;
    setp(buffer_[filling_], buffer_[filling_] + sizeof buffer_[filling_]);
    return true;
  }
  // Without the thread, at a block end: the main thread writes the blocks not yet written
  // once the interval has passed since the last write, reading the clock itself.
  bool writeCommittedWhenDue() {
    if (!noError()) return false;
    return Clock::now() < lastWrite_ + tuning::terminalInterval || writeSelf(filled());
  }
  // Without the thread: writes the buffer up to `end`, from where the last write ended.
  bool writeSelf(std::size_t end) {
    if (end == written_) return noError();
    const Part part = take(end);
    if (error_ == 0) error_ = writeAll(fd_, part.data, part.size);
    lastWrite_ = Clock::now();
    return noError();
  }

  // The thread's side.

  struct Part {
    const char* data;
    std::size_t size;
  };

  // The thread: writes each part it is given, until the report ends.
  void writeAsGiven() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (Part part; nextPart(lock, part);) {
      lock.unlock();
      const int failed = writeAll(fd_, part.data, part.size);
      const Clock::time_point now = Clock::now();
      lock.lock();
      lastWrite_ = now;
      if (error_ == 0) error_ = failed;
    }
  }
  // Waits for the next part to write, and takes it; false at the end. The rest of a buffer
  // handed over goes at once, and then the thread is on the other one; the blocks committed in
  // the buffer being filled go once the interval has passed since the last write ended (after
  // a long write the terminal is what the person waits for, not this). After a failed write
  // nothing more is written.
  bool nextPart(std::unique_lock<std::mutex>& lock, Part& part) {
    for (;;) {
      if (handed_ && (error_ != 0 || written_ == handedSize_)) {
        nextBuffer();
      } else if (handed_) {
        part = take(handedSize_);
        return true;
      } else if (ending_) {
        return false;
      } else if (error_ != 0 || committed_ == written_) {
        waitsForBlocks_ = error_ == 0;
        toWrite_.wait(lock);
        waitsForBlocks_ = false;
      } else if (Clock::now() >= lastWrite_ + tuning::terminalInterval) {
        part = take(committed_);
        return true;
      } else {
        toWrite_.wait_until(lock, lastWrite_ + tuning::terminalInterval);
      }
    }
  }
  // The buffer written from, from where the last write ended up to `end`.
  Part take(std::size_t end) {
    const Part part{buffer_[writing_] + written_, end - written_};
    written_ = end;
    return part;
  }
  // Done with the buffer handed over: on to the one being filled.
  void nextBuffer() {
    writing_ = 1 - writing_;
    written_ = 0;
    handed_ = false;
    allWritten_.notify_one();
  }

  std::ostream& out_;
  std::streambuf* const own_;
  const int fd_;
  char buffer_[2][tuning::terminalBuffer];
  int filling_ = 0;  // the buffer the report is put into

  // The writing side's own (the thread's, or the main thread's where there is none): the
  // buffer it writes from, how much of that is written, and when the last write ended (the
  // first block end writes at once).
  int writing_ = 0;
  std::size_t written_ = 0;
  Clock::time_point lastWrite_;

  // What the two sides share, under mutex_. The main thread takes the lock once a block, to
  // say how far the buffer being filled holds whole blocks (committed_): the thread may write
  // up to there while the report goes on past it, in bytes of its own; so a block is shown
  // about the interval after it was read, whatever the next entry costs, and the main thread
  // neither reads the clock nor, unless the thread waits for just that, wakes it. A full
  // buffer is handed over whole (handed_), the thread writes what is left of it, and only
  // then the main thread may fill it again.
  std::mutex mutex_;
  std::condition_variable toWrite_;     // the thread waits for something to write
  std::condition_variable allWritten_;  // the main thread waits for a buffer handed over
  bool handed_ = false;  // the buffer written from is handed over, until all of it is written
  std::size_t handedSize_ = 0;   // the bytes it was handed over with
  std::size_t committed_ = 0;    // the bytes of the buffer being filled that hold whole blocks
  bool waitsForBlocks_ = false;  // the thread waits for nothing but a block end
  int error_ = 0;                // the first write's failure
  bool ending_ = false;
  std::thread thread_;  // last, so that it starts with everything above made
};

TerminalWriter::TerminalWriter(std::ostream& out, int fd)
    : buffers_(std::make_unique<Buffers>(out, fd)) {}

TerminalWriter::~TerminalWriter() = default;

void TerminalWriter::blockEnded() { buffers_->blockEnded(); }
