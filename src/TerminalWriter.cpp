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

// The stream's buffer: the report fills one buffer while the thread writes the other.
class TerminalWriter::Buffers : public std::streambuf {
 public:
  Buffers(std::ostream& out, int fd) : out_(out), own_(out.rdbuf()), fd_(fd) {
    setp(buffer_[0], buffer_[0] + sizeof buffer_[0]);
    try {
      thread_ = std::thread(&Buffers::writeHandedOver, this);
    } catch (const std::system_error&) {
      // No thread to be had (a limit on processes): each hand-over writes, as it is made.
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
      handedOver_.notify_one();
      thread_.join();
    }
    out_.rdbuf(own_);
  }

  void blockEnded() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastBlockWrite_ < tuning::terminalInterval) return;
    lastBlockWrite_ = now;
    if (!handOver()) out_.setstate(std::ios::badbit);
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
  // Waits until the thread is done with the buffer it was given: false, errno set to the
  // reason, once a write has failed.
  bool waitForWrites() {
    std::unique_lock<std::mutex> lock(mutex_);
    written_.wait(lock, [this] { return handed_ == nullptr; });
    if (error_ == 0) return true;
    errno = error_;
    return false;
  }
  // Gives what the buffer being filled holds to the thread, once that is done with the other
  // buffer, and goes on filling that one. False, errno set, once a write has failed: nothing
  // more is written.
  bool handOver() {
    if (!waitForWrites()) return false;
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    if (size == 0) return true;
    if (!thread_.joinable()) {
      error_ = writeAll(fd_, pbase(), size);
      setp(pbase(), epptr());
      return waitForWrites();
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      handed_ = pbase();
      handedSize_ = size;
    }
    handedOver_.notify_one();
    filling_ = 1 - filling_;
    setp(buffer_[filling_], buffer_[filling_] + sizeof buffer_[filling_]);
    return true;
  }

  // The thread: writes each buffer handed over, until the report ends.
  void writeHandedOver() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      handedOver_.wait(lock, [this] { return handed_ != nullptr || ending_; });
      if (handed_ == nullptr) return;
      const char* data = handed_;
      const std::size_t size = handedSize_;
      lock.unlock();
      const int failed = writeAll(fd_, data, size);
      lock.lock();
      if (error_ == 0) error_ = failed;
      handed_ = nullptr;
      written_.notify_one();
    }
  }

  std::ostream& out_;
  std::streambuf* const own_;
  const int fd_;
  char buffer_[2][tuning::terminalBuffer];
  int filling_ = 0;
  std::chrono::steady_clock::time_point lastBlockWrite_;  // the first block end writes at once

  std::mutex mutex_;
  std::condition_variable handedOver_;
  std::condition_variable written_;
  // Under mutex_: the buffer the thread has, until written; the first write's failure; the end.
  const char* handed_ = nullptr;
  std::size_t handedSize_ = 0;
  int error_ = 0;
  bool ending_ = false;
  std::thread thread_;  // last, so that it starts with everything above made
};

TerminalWriter::TerminalWriter(std::ostream& out, int fd)
    : buffers_(std::make_unique<Buffers>(out, fd)) {}

TerminalWriter::~TerminalWriter() = default;

void TerminalWriter::blockEnded() { buffers_->blockEnded(); }
