#pragma once

// The pty runner: a program run with a pseudo-terminal as its standard output, as a person
// at a terminal runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "folders.h"
#include "runner.h"

// Runs `argv` (argv[0] a path, or a name looked up in PATH) with no shell between, its
// standard input and output the terminal side of a new pseudo-terminal, whose session it
// leads; the outcome holds what came out on the other side, and its standard error, which goes
// to a file. The terminal's output processing is off, so the bytes are the program's own (a
// "\n" stays "\n", not "\r\n"). A run that outlasts 300 s is killed, with status 124.
inline Outcome runOnPty(const Command& argv) {
  TempFolder scratch;
  const std::string errPath = (scratch.path() / "err").string();
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (errFd < 0 || openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "cannot make a pseudo-terminal: " << std::strerror(errno);
    if (errFd >= 0) close(errFd);
    return {-1, "", ""};
  }
  termios modes{};
  tcgetattr(slave, &modes);
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(slave, TCSANOW, &modes);
  fcntl(master, F_SETFD, FD_CLOEXEC);

  Command command = argv;
  std::vector<char*> args = execArgs(command);
  const std::string cannotRun = "run: cannot run " + command.front() + "\n";

  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // a session of its own, the terminal its controlling one, as at a login
    ioctl(slave, TIOCSCTTY, 0);
    signal(SIGPIPE, SIG_DFL);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    if (slave > STDERR_FILENO) close(slave);
    execvp(args[0], args.data());
    if (write(STDERR_FILENO, cannotRun.data(), cannotRun.size()) < 0) _exit(127);
    _exit(127);
  }
  close(slave);
  close(errFd);
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    close(master);
    return {-1, "", ""};
  }

  // Reads until the terminal side is closed by all (EIO), or the time limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  std::string out;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd watched{master, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;  // EIO: no one holds the terminal side any more
  }
  close(master);
  if (timedOut) kill(-pid, SIGKILL);  // the session's group, with what it started
  int raw = 0;
  waitpid(pid, &raw, 0);
  const int status = timedOut ? 124 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return {status, out, readFile(errPath)};
}
