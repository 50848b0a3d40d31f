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

// What a run's program gets besides its arguments.
struct Child {
  Stdout out = Stdout::capture();
  Command prefix;      // a command to run it through (env, setpriv, strace)
  std::string folder;  // where it runs, when given
  int inherited = 0;   // descriptors 3 to 2 + `inherited`, open on /dev/null, that it inherits
  rlim_t openFiles = 0;  // when given, the most files it may have open
};

// Runs `argv` (argv[0] a path, or a name looked up in PATH) behind `child.prefix`, with no
// shell between: no byte of a path can change the command. Its standard error goes into the
// outcome, its standard output where `child.out` says. A run that outlasts 300 s is killed
// with everything it started, and its status is 124 as with timeout(1).
inline Outcome run(const Command& argv, const Child& child) {
  const Stdout& out = child.out;
  TempFolder scratch;
  const std::string outPath = (scratch.path() / "out").string();
  const std::string errPath = (scratch.path() / "err").string();
  const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int errFd = open(errPath.c_str(), writeFlags, 0600);
  int outFd = -1;
  int reading = -1;  // where the run's output is read from as it comes: a pipe or a terminal
  if (out.kind == Stdout::Kind::capture) outFd = open(outPath.c_str(), writeFlags, 0600);
  if (out.kind == Stdout::Kind::file) outFd = open(out.path.c_str(), writeFlags, 0666);
  if (out.kind == Stdout::Kind::firstLine) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) == 0) {
      reading = pipeFds[0];
      outFd = pipeFds[1];
    }
  }
  if (out.kind == Stdout::Kind::terminal) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&reading, &outFd, nullptr, nullptr, &size) == 0) {
      termios modes{};
      tcgetattr(outFd, &modes);
      modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(outFd, TCSANOW, &modes);
      fcntl(reading, F_SETFD, FD_CLOEXEC);
      fcntl(outFd, F_SETFD, FD_CLOEXEC);
    }
  }
  const int nullFd = child.inherited > 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -2;
  if (errFd < 0 || (out.kind != Stdout::Kind::closed && outFd < 0) || nullFd == -1) {
    ADD_FAILURE() << "cannot make the run's output: " << std::strerror(errno);
    for (int fd : {errFd, outFd, reading, nullFd})
      if (fd >= 0) close(fd);
    return {-1, "", ""};
  }

  // Everything the child needs is made before the fork, which leaves it only system calls.
  Command command = child.prefix;
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args = execArgs(command);
  const std::string cannotRun = "run: cannot run " + command.front() + "\n";
  const bool onTerminal = out.kind == Stdout::Kind::terminal;

  const pid_t pid = fork();
  if (pid == 0) {
    if (onTerminal) {
      setsid();  // a session of its own, the terminal its controlling one, as at a login
      ioctl(outFd, TIOCSCTTY, 0);
      dup2(outFd, STDIN_FILENO);
    } else {
      setpgid(0, 0);  // its own group, so that a time-out ends whatever it started
    }
    signal(SIGPIPE, SIG_DFL);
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
  if (outFd >= 0) close(outFd);  // a pipe's writing end, the terminal side: the child's now
  close(errFd);
  if (nullFd >= 0) close(nullFd);
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    if (reading >= 0) close(reading);
    return {-1, "", ""};
  }
  if (!onTerminal) setpgid(pid, pid);

  // Waits for the end and for what it wrote to be read, or the time limit. A pipe is read to
  // its end or to the first line's, a terminal until no one holds its side any more (EIO):
  // only then has all that went to it come through, whenever the program ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // -1 before Linux 5.3
  std::string taken;
  int raw = 0;
  bool ended = false;
  bool timedOut = false;
  for (;;) {
    if (!ended && waitpid(pid, &raw, WNOHANG) == pid) ended = true;
    if (ended && reading < 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      if (!ended) waitpid(pid, &raw, 0);
      timedOut = true;
      break;
    }
    pollfd watched[2];
    nfds_t count = 0;
    if (pidFd >= 0 && !ended) watched[count++] = {pidFd, POLLIN, 0};
    if (reading >= 0) watched[count++] = {reading, POLLIN, 0};
    const long wait = pidFd >= 0 ? left.count() : std::min<long>(left.count(), 10);
    if (poll(watched, count, static_cast<int>(std::min<long>(wait, 1000))) <= 0) continue;
    if (reading >= 0 && (watched[count - 1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[4096];
      // The first line is taken a byte at a time, so that not one byte past it is read.
      const std::size_t want = onTerminal ? sizeof buffer : 1;
      const ssize_t got = read(reading, buffer, want);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) taken.append(buffer, static_cast<std::size_t>(got));
      if (got <= 0 || (!onTerminal && buffer[0] == '\n')) {  // as `head -n 1` stops
        close(reading);
        reading = -1;
      }
    }
  }
  if (pidFd >= 0) close(pidFd);
  if (reading >= 0) close(reading);
  kill(-pid, SIGKILL);  // anything it left running in its group
  const int status = timedOut ? 124
                     : WIFEXITED(raw) ? WEXITSTATUS(raw)
                                      : 128 + WTERMSIG(raw);
  const std::string output = out.kind == Stdout::Kind::capture ? readFile(outPath) : taken;
  return {status, output, readFile(errPath)};
}

// The same, told only where its output goes, its prefix and where it runs.
inline Outcome run(const Command& argv, const Stdout& out = Stdout::capture(),
                   const Command& prefix = {}, const std::string& folder = "") {
  return run(argv, Child{out, prefix, folder});
}

// `argv` with a pseudo-terminal as its standard input and output (Stdout::terminal()).
inline Outcome runOnPty(const Command& argv) { return run(argv, Stdout::terminal()); }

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
