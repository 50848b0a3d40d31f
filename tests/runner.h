#pragma once

// The runner: a program run without a shell, its output and status caught.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
  enum class Kind { capture, file, closed, firstLine };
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

// Runs `argv` (argv[0] a path, or a name looked up in PATH) behind the command `prefix`, with
// no shell between: no byte of a path can change the command. Its standard error goes into
// the outcome, its standard output to `out`; `folder`, when given, is where it runs. A run
// that outlasts 300 s is killed with everything it started, and its status is 124 as with
// timeout(1).
inline Outcome run(const Command& argv, const Stdout& out = Stdout::capture(),
                   const Command& prefix = {}, const std::string& folder = "") {
  TempFolder scratch;
  const std::string outPath = (scratch.path() / "out").string();
  const std::string errPath = (scratch.path() / "err").string();
  const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int errFd = open(errPath.c_str(), writeFlags, 0600);
  int outFd = -1;
  int pipeFds[2] = {-1, -1};
  if (out.kind == Stdout::Kind::capture) outFd = open(outPath.c_str(), writeFlags, 0600);
  if (out.kind == Stdout::Kind::file) outFd = open(out.path.c_str(), writeFlags, 0666);
  if (out.kind == Stdout::Kind::firstLine && pipe2(pipeFds, O_CLOEXEC) == 0) outFd = pipeFds[1];
  if (errFd < 0 || (out.kind != Stdout::Kind::closed && outFd < 0)) {
    ADD_FAILURE() << "cannot make the run's output: " << std::strerror(errno);
    return {-1, "", ""};
  }

  // Everything the child needs is made before the fork, which leaves it only system calls.
  Command command = prefix;
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args = execArgs(command);
  const std::string cannotRun = "run: cannot run " + command.front() + "\n";

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so that a time-out ends whatever it started
    signal(SIGPIPE, SIG_DFL);
    if (out.kind == Stdout::Kind::closed)
      close(STDOUT_FILENO);
    else
      dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
    execvp(args[0], args.data());
    if (write(STDERR_FILENO, cannotRun.data(), cannotRun.size()) < 0) _exit(127);
    _exit(127);
  }
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  close(errFd);
  if (out.kind != Stdout::Kind::firstLine && outFd >= 0) close(outFd);
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    return {-1, "", ""};
  }
  setpgid(pid, pid);

  // Waits for the end, the time limit, or (for the first line) the reader's stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // -1 before Linux 5.3
  int reading = pipeFds[0];
  std::string firstLine;
  int raw = 0;
  bool timedOut = false;
  for (;;) {
    if (waitpid(pid, &raw, WNOHANG) == pid) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, &raw, 0);
      timedOut = true;
      break;
    }
    pollfd watched[2];
    nfds_t count = 0;
    if (pidFd >= 0) watched[count++] = {pidFd, POLLIN, 0};
    if (reading >= 0) watched[count++] = {reading, POLLIN, 0};
    const long wait = pidFd >= 0 ? left.count() : std::min<long>(left.count(), 10);
    if (poll(watched, count, static_cast<int>(std::min<long>(wait, 1000))) <= 0) continue;
    if (reading >= 0 && (watched[count - 1].revents & (POLLIN | POLLHUP))) {
      char c;
      const ssize_t got = read(reading, &c, 1);
      if (got == 1) firstLine += c;
      if (got <= 0 || c == '\n') {  // the reader stops, as `head -n 1` does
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
  std::string output = out.kind == Stdout::Kind::firstLine ? firstLine : readFile(outPath);
  return {status, output, readFile(errPath)};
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
