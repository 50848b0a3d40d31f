#pragma once

// The pty runner: a program run with a pseudo-terminal as its standard output, as a person
// at a terminal runs it, or as its standard input alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "folders.h"
#include "runner.h"

// Which of a program's standard streams are the terminal. The other is not: standard input
// from /dev/null, or standard output into a file that the outcome then holds.
enum class OnPty { inputAndOutput, outputOnly, inputOnly };

// Runs `argv` (argv[0] a path, or a name looked up in PATH) with no shell between, its
// standard input and output (as `streams` says) the terminal side of a new pseudo-terminal,
// whose session it leads; what comes out on the other side is read as it comes, and its
// standard error goes to a file. The terminal's output processing is off, so the bytes are the
// program's own (a "\n" stays "\n", not "\r\n"). A run that outlasts 300 s is killed, with
// status 124.
class PtyRun {
 public:
  explicit PtyRun(const Command& argv, OnPty streams = OnPty::inputAndOutput)
      : streams_(streams),
        errPath_((scratch_.path() / "err").string()),
        outPath_((scratch_.path() / "out").string()) {
    const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int errFd = open(errPath_.c_str(), writeFlags, 0600);
    const int otherFd = streams == OnPty::outputOnly ? open("/dev/null", O_RDONLY | O_CLOEXEC)
                        : streams == OnPty::inputOnly ? open(outPath_.c_str(), writeFlags, 0600)
                                                      : -1;
    int slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (errFd < 0 || (streams != OnPty::inputAndOutput && otherFd < 0) ||
        openpty(&master_, &slave, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "cannot make a pseudo-terminal: " << std::strerror(errno);
      if (errFd >= 0) close(errFd);
      if (otherFd >= 0) close(otherFd);
      master_ = -1;
      return;
    }
    termios modes{};
    tcgetattr(slave, &modes);
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(slave, TCSANOW, &modes);
    fcntl(master_, F_SETFD, FD_CLOEXEC);

    Command command = argv;
    std::vector<char*> args = execArgs(command);
    const std::string cannotRun = "run: cannot run " + command.front() + "\n";
    const int in = streams == OnPty::outputOnly ? otherFd : slave;
    const int out = streams == OnPty::inputOnly ? otherFd : slave;

    pid_ = fork();
    if (pid_ == 0) {
      setsid();  // a session of its own, the terminal its controlling one, as at a login
      ioctl(slave, TIOCSCTTY, 0);
      signal(SIGPIPE, SIG_DFL);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(errFd, STDERR_FILENO);
      if (slave > STDERR_FILENO) close(slave);
      execvp(args[0], args.data());
      if (write(STDERR_FILENO, cannotRun.data(), cannotRun.size()) < 0) _exit(127);
      _exit(127);
    }
    close(slave);
    close(errFd);
    if (otherFd >= 0) close(otherFd);
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
      close(master_);
      master_ = -1;
    }
  }
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;
  ~PtyRun() {
    if (pid_ > 0) finish();
  }

  // Reads what the terminal is given until `enough` holds of all of it so far, until no one
  // holds the terminal side any more, or until the time limit; whether `enough` held.
  bool readUntil(const std::function<bool(const std::string&)>& enough) {
    while (master_ >= 0 && !enough(shown_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut_ = true;
        break;
      }
      pollfd watched{master_, POLLIN, 0};
      if (poll(&watched, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got > 0) {
        shown_.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      close(master_);  // EIO: no one holds the terminal side any more
      master_ = -1;
    }
    return enough(shown_);
  }
  // Closes the other side, as when a terminal's window is closed: the program's terminal is
  // hung up, and what it writes there from now on fails.
  void hangUp() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  // What the terminal has been given so far.
  const std::string& shown() const { return shown_; }
  pid_t pid() const { return pid_; }

  // Reads to the end and waits for the program: its outcome, whose output is what the
  // terminal was given, or what went to the file where standard output is not the terminal.
  Outcome finish() {
    if (pid_ <= 0) return {-1, "", ""};
    readUntil([](const std::string&) { return false; });
    if (master_ >= 0) close(master_);
    master_ = -1;
    if (timedOut_) kill(-pid_, SIGKILL);  // the session's group, with what it started
    int raw = 0;
    waitpid(pid_, &raw, 0);
    pid_ = -1;
    const int status = timedOut_ ? 124 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return {status, streams_ == OnPty::inputOnly ? readFile(outPath_) : shown_,
            readFile(errPath_)};
  }

 private:
  OnPty streams_;
  TempFolder scratch_;
  std::string errPath_;
  std::string outPath_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::string shown_;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(300);
};

// Runs `argv` on a pseudo-terminal (PtyRun) to its end.
inline Outcome runOnPty(const Command& argv, OnPty streams = OnPty::inputAndOutput) {
  return PtyRun(argv, streams).finish();
}
