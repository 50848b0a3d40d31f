#pragma once

// The runner: a program run without a shell, its output and status caught; its standard
// output a file, a pipe or a pseudo-terminal, with descriptors and limits of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "fixtures.h"
#include "folders.h"

struct Outcome {
  int status;  // the exit status; 128 + the signal for a killed program; 124 for a time-out
  std::string out;
  std::string err;
};

// Where a run's standard output goes.
struct Stdout {
  enum class Kind { capture, file, closed, firstLine, terminal };
  Kind kind = Kind::capture;
  std::string path;

  // Into the outcome.
  static Stdout capture() { return {}; }
  // Into the file at `path` (made or emptied), such as /dev/full.
  static Stdout to(std::string path) { return {Kind::file, std::move(path)}; }
  // Nowhere: the program starts with its standard output closed.
  static Stdout closed() { return {Kind::closed, ""}; }
  // Into a pipe whose reader takes the first line, into the outcome, then stops reading.
  static Stdout firstLine() { return {Kind::firstLine, ""}; }
  // Onto a new pseudo-terminal, as a person at a terminal runs it: its standard input and
  // output are the terminal side, whose session it leads, and the outcome holds what came out
  // on the other side. The terminal's output processing is off, so the bytes are the
  // program's own (a "\n" stays "\n", not "\r\n").
  static Stdout terminal() { return {Kind::terminal, ""}; }
};

// A program and its arguments, or the command put before one (env, setpriv, strace).
using Command = std::vector<std::string>;

// `command` as execv takes it: pointers into its words, then a null one.
inline std::vector<char*> execArgs(Command& command) {
  std::vector<char*> args;
  for (std::string& a : command) args.push_back(a.data());
  args.push_back(nullptr);
  return args;
}

// Where a run's standard input comes from.
enum class Stdin {
  unchanged,  // this process's own; the terminal, when standard output goes to one
  null,       // /dev/null
  terminal,   // a new pseudo-terminal, as Stdout::terminal() makes (with its output elsewhere)
};

// What a run's program gets besides its arguments.
struct Child {
  Stdout out = Stdout::capture();
  Command prefix;        // a command to run it through (env, setpriv, strace)
  std::string folder;    // where it runs, when given
  int inherited = 0;     // descriptors 3 to 2 + `inherited`, open on /dev/null, that it inherits
  rlim_t openFiles = 0;  // when given, the most files it may have open
  Stdin in = Stdin::unchanged;
};

// A program running: `argv` (argv[0] a path, or a name looked up in PATH) behind
// `child.prefix`, with no shell between, so that no byte of a path can change the command.
// Its standard error goes into the outcome, its standard output where `child.out` says. A
// program on a terminal leads a session of its own, whose controlling terminal that is, as at
// a login; any other one a process group of its own. A run that outlasts 300 s is killed with
// everything it started, and its status is 124 as with timeout(1).
class Running {
 public:
  Running(const Command& argv, const Child& child) : kind_(child.out.kind) {
    const Stdout& out = child.out;
    const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int errFd = open(errPath_.c_str(), writeFlags, 0600);
    int outFd = -1;
    int inFd = -1;
    if (out.kind == Stdout::Kind::capture) outFd = open(outPath_.c_str(), writeFlags, 0600);
    if (out.kind == Stdout::Kind::file) outFd = open(out.path.c_str(), writeFlags, 0666);
    if (out.kind == Stdout::Kind::firstLine) {
      int pipeFds[2];
      if (pipe2(pipeFds, O_CLOEXEC) == 0) {
        reading_ = pipeFds[0];
        outFd = pipeFds[1];
      }
    }
    terminal_ = out.kind == Stdout::Kind::terminal || child.in == Stdin::terminal;
    int terminalFd = -1;
    if (terminal_) {
      winsize size{};
      size.ws_row = 24;
      size.ws_col = 80;
      int master = -1;
      if (openpty(&master, &terminalFd, nullptr, nullptr, &size) == 0) {
        termios modes{};
        tcgetattr(terminalFd, &modes);
        modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(terminalFd, TCSANOW, &modes);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(terminalFd, F_SETFD, FD_CLOEXEC);
        // The terminal's other side: read for the output when that goes to it, else kept
        // open, so that the program's input stays a terminal to the end.
        if (out.kind == Stdout::Kind::terminal)
          reading_ = master;
        else
          otherSide_ = master;
      }
      if (out.kind == Stdout::Kind::terminal) outFd = terminalFd;
      if (child.in != Stdin::null) inFd = terminalFd;
    }
    if (child.in == Stdin::null) inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int nullFd = child.inherited > 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -2;
    if (errFd < 0 || (out.kind != Stdout::Kind::closed && outFd < 0) ||
        (terminal_ && terminalFd < 0) || (child.in == Stdin::null && inFd < 0) || nullFd == -1) {
      ADD_FAILURE() << "cannot make the run's output: " << std::strerror(errno);
      closeOnce({errFd, outFd, inFd, terminalFd, nullFd, otherSide_});
      otherSide_ = -1;
      closeReading();
      return;
    }

    // Everything the child needs is made before the fork, which leaves it only system calls.
    Command command = child.prefix;
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char*> args = execArgs(command);
    const std::string cannotRun = "run: cannot run " + command.front() + "\n";

    pid_ = fork();
    if (pid_ == 0) {
      if (terminal_) {
        setsid();
        ioctl(terminalFd, TIOCSCTTY, 0);
      } else {
        setpgid(0, 0);  // so that a time-out ends whatever it started
      }
      signal(SIGPIPE, SIG_DFL);
      if (inFd >= 0) dup2(inFd, STDIN_FILENO);
      if (out.kind == Stdout::Kind::closed)
        close(STDOUT_FILENO);
      else
        dup2(outFd, STDOUT_FILENO);
      dup2(errFd, STDERR_FILENO);
      for (int fd = 3; fd < 3 + child.inherited; ++fd) {
        if (fd == nullFd)
          fcntl(fd, F_SETFD, 0);
        else
          dup2(nullFd, fd);  // which leaves the copy open across exec
      }
      if (child.openFiles > 0) {
        const rlimit few{child.openFiles, child.openFiles};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(126);
      }
      if (!child.folder.empty() && chdir(child.folder.c_str()) != 0) _exit(127);
      execvp(args[0], args.data());
      if (write(STDERR_FILENO, cannotRun.data(), cannotRun.size()) < 0) _exit(127);
      _exit(127);
    }
    closeOnce({errFd, outFd, inFd, terminalFd, nullFd});  // the child's own now
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
      closeReading();
      return;
    }
    if (!terminal_) setpgid(pid_, pid_);
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));  // -1 before Linux 5.3
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (pid_ > 0) finish();
  }

  // Reads its output (on a pipe or a terminal) until `enough` holds of all of it so far, until
  // it is at its end, or until the time limit; whether `enough` held. A pipe is at its end
  // with the first line or when no one holds it any more, a terminal when no one holds its
  // side any more (EIO): only then has all that went to it come through, whenever the program
  // ended.
  bool readUntil(const std::function<bool(const std::string&)>& enough) {
    while (reading_ >= 0 && !enough(taken_)) {
      const long left = leftMs();
      if (left <= 0) {
        timedOut_ = true;
        break;
      }
      pollfd watched{reading_, POLLIN, 0};
      if (poll(&watched, 1, static_cast<int>(std::min<long>(left, 1000))) <= 0) continue;
      char buffer[4096];
      // The first line is taken a byte at a time, so that not one byte past it is read.
      const bool oneLine = kind_ == Stdout::Kind::firstLine;
      const ssize_t got = read(reading_, buffer, oneLine ? 1 : sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) taken_.append(buffer, static_cast<std::size_t>(got));
      if (got <= 0 || (oneLine && buffer[0] == '\n')) closeReading();  // as `head -n 1` stops
    }
    return enough(taken_);
  }
  // What has been read of its output so far.
  const std::string& shown() const { return taken_; }
  pid_t pid() const { return pid_; }
  // Closes the side its output is read from, as when a terminal's window is closed: the
  // program's terminal is hung up, and what it writes there from now on fails.
  void hangUp() { closeReading(); }

  // Reads its output to the end and waits for its end: the outcome, whose output is what was
  // read, or what went to the file of a capture.
  Outcome finish() {
    if (pid_ <= 0) {
      pid_ = -1;
      return {-1, "", ""};
    }
    readUntil([](const std::string&) { return false; });
    closeReading();
    int raw = 0;
    bool ended = false;
    while (!timedOut_ && !ended) {
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        ended = true;
        break;
      }
      const long left = leftMs();
      if (left <= 0) {
        timedOut_ = true;
        break;
      }
      pollfd watched{pidFd_, POLLIN, 0};
      if (pidFd_ >= 0)
        poll(&watched, 1, static_cast<int>(std::min<long>(left, 1000)));
      else
        poll(nullptr, 0, 10);
    }
    kill(-pid_, SIGKILL);  // anything it left running in its group, or all on a time-out
    if (!ended) waitpid(pid_, &raw, 0);
    if (pidFd_ >= 0) close(pidFd_);
    if (otherSide_ >= 0) close(otherSide_);
    pidFd_ = otherSide_ = -1;
    pid_ = -1;
    const int status = timedOut_ ? 124 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    const std::string output = kind_ == Stdout::Kind::capture ? readFile(outPath_) : taken_;
    return {status, output, readFile(errPath_)};
  }

 private:
  long leftMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                 std::chrono::steady_clock::now())
        .count();
  }
  // Closes each of `fds` that is open, once (the terminal side may be several of them).
  static void closeOnce(std::initializer_list<int> fds) {
    std::vector<int> closed;
    for (int fd : fds) {
      if (fd < 0 || std::find(closed.begin(), closed.end(), fd) != closed.end()) continue;
      close(fd);
      closed.push_back(fd);
    }
  }
  void closeReading() {
    if (reading_ >= 0) close(reading_);
    reading_ = -1;
  }

  Stdout::Kind kind_;
  TempFolder scratch_;
  std::string outPath_ = (scratch_.path() / "out").string();
  std::string errPath_ = (scratch_.path() / "err").string();
  bool terminal_ = false;
  int reading_ = -1;    // where its output is read as it comes: a pipe or a terminal
  int otherSide_ = -1;  // a terminal's other side, where its output is not read
  int pidFd_ = -1;
  pid_t pid_ = -1;
  std::string taken_;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(300);
};

// Runs `argv` to its end (Running).
inline Outcome run(const Command& argv, const Child& child) {
  return Running(argv, child).finish();
}

// The same, told only where its output goes, its prefix and where it runs.
inline Outcome run(const Command& argv, const Stdout& out = Stdout::capture(),
                   const Command& prefix = {}, const std::string& folder = "") {
  return run(argv, Child{out, prefix, folder});
}

// Which of a program's standard streams are a pseudo-terminal. The other is not: standard
// input from /dev/null, or standard output into a file that the outcome then holds.
enum class OnPty { inputAndOutput, outputOnly, inputOnly };

inline Child onPty(OnPty streams) {
  Child child;
  child.out = streams == OnPty::inputOnly ? Stdout::capture() : Stdout::terminal();
  child.in = streams == OnPty::outputOnly  ? Stdin::null
             : streams == OnPty::inputOnly ? Stdin::terminal
                                           : Stdin::unchanged;
  return child;
}

// A program running on a pseudo-terminal, as `streams` says.
class PtyRun : public Running {
 public:
  explicit PtyRun(const Command& argv, OnPty streams = OnPty::inputAndOutput)
      : Running(argv, onPty(streams)) {}
};

// Runs `argv` on a pseudo-terminal, as `streams` says, to its end.
inline Outcome runOnPty(const Command& argv, OnPty streams = OnPty::inputAndOutput) {
  return run(argv, onPty(streams));
}

// A copy of `binary` that any user can run, in `scratch`, for runs as an ordinary user: the
// build tree may lie where they cannot reach.
inline std::string runnableByAnyone(const std::string& binary, const TempFolder& scratch) {
  namespace fs = std::filesystem;
  const fs::perms readAndRun = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
  const fs::path copy = scratch.path() / "tagreport";
  fs::copy_file(binary, copy);
  fs::permissions(scratch.path(), readAndRun);
  fs::permissions(copy, readAndRun);
  return copy.string();
}

// The command prefix for a run without the right to read what mode 000 locks: as `nobody` when
// the suite runs as root, who could read it anyway; none for an ordinary user, who cannot.
inline Command withoutPrivileges() {
  if (geteuid() != 0) return {};
  return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}
