// The installed man page as `man` shows it on an 80-column terminal: no name or path is
// hyphenated, and no line is stretched around a word too long to fit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

struct Ran {
  int status;  // the exit status, or 128 + the signal
  std::string out;
};

// Runs `argv` with `env` added to the environment and `unset` taken out of it, standard
// output captured, standard error left to the test's own; no shell.
Ran runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::vector<std::string>& unset = {}) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {-1, ""};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
    for (const std::string& name : unset) unsetenv(name.c_str());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  Ran ran{-1, ""};
  char buffer[4096];
  for (ssize_t got; (got = read(pipefd[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ran.out.append(buffer, got);
  }
  close(pipefd[0]);
  int raw = 0;
  if (pid > 0 && waitpid(pid, &raw, 0) == pid)
    ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return ran;
}

bool manIsInstalled() {
  return runProgram({"man", "--version"}).status == 0 &&
         runProgram({"groff", "--version"}).status == 0;
}

// Columns a line takes: one per UTF-8 character (the page holds no wide ones).
std::size_t columns(const std::string& line) {
  return std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

// The word a line ends in, without a final hyphen, when the line breaks inside it.
std::string brokenWord(const std::string& line) {
  static const std::string hyphens[] = {"\u2010", "-"};  // groff's hyphen in UTF-8, and ASCII
  for (const std::string& h : hyphens) {
    if (line.size() < h.size() || line.compare(line.size() - h.size(), h.size(), h) != 0)
      continue;
    const std::string head = line.substr(0, line.size() - h.size());
    const std::size_t start = head.find_last_of(' ');
    return head.substr(start == std::string::npos ? 0 : start + 1);
  }
  return "";
}

// Whether the gaps between the words of a body line are wider than justification gives a
// line of ordinary words. The gap after the tag of an indented paragraph (which ends at the
// paragraph's text, column 14) is no gap between words; headings, and the header and footer
// with their wide gaps, start at column 0.
bool stretched(const std::string& line) {
  const std::size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos || first == 0) return false;
  std::size_t gaps = 0, spaces = 0;
  for (std::size_t i = first; i < line.size();) {
    if (line[i] != ' ') {
      ++i;
      continue;
    }
    const std::size_t end = line.find_first_not_of(' ', i);
    if (end == std::string::npos) break;
    if (!(first == 7 && end == 14)) {
      ++gaps;
      spaces += end - i;
    }
    i = end;
  }
  return gaps > 0 && spaces > 2 * gaps;
}

}  // namespace

TEST(ManPage, ReadsWellAt80Columns) {
  if (!manIsInstalled()) GTEST_SKIP() << "man and groff are not installed";
  TempFolder prefix;
  ASSERT_EQ(runProgram({CMAKE_COMMAND, "--install", BUILD_TREE, "--prefix", prefix.text()}).status,
            0);
  const std::string page = prefix.text() + "/" + MAN_DIRECTORY + "/man1/tagreport.1";
  const Ran shown = runProgram({"man", "-l", "-P", "cat", page},
                               {"MANWIDTH=80", "LC_ALL=C.UTF-8"}, {"MANOPT", "MAN_KEEP_FORMATTING"});
  ASSERT_EQ(shown.status, 0);

  std::vector<std::string> lines;
  for (std::size_t at = 0; at < shown.out.size();) {
    const std::size_t end = std::min(shown.out.find('\n', at), shown.out.size());
    lines.push_back(shown.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GT(lines.size(), 20u) << shown.out;

  const std::string folder = DEFAULT_FOLDER;
  bool folderShown = false, settingShown = false;
  for (const std::string& line : lines) {
    const std::string text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (text == folder) {
      folderShown = true;
      continue;  // a folder longer than the page may run past it, whole
    }
    if (line.find("TAGREPORT_MUSIC_FOLDER") != std::string::npos) settingShown = true;
    EXPECT_LE(columns(line), 80u) << line;
    const std::string broken = brokenWord(line);
    // Only an ordinary word may be hyphenated; a name or a path holds more than letters.
    EXPECT_TRUE(std::all_of(broken.begin(), broken.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        << "a name is hyphenated: " << line;
    EXPECT_FALSE(stretched(line)) << "a stretched line: " << line;
  }
  EXPECT_TRUE(folderShown) << "the page does not show " << folder << " on a line of its own";
  EXPECT_TRUE(settingShown) << "the page does not name TAGREPORT_MUSIC_FOLDER whole";
}
