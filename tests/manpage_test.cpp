// The installed man page as `man` shows it on an 80-column terminal: no name or path is
// hyphenated, and no line is stretched around a word too long to fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run.h"

namespace {

bool manIsInstalled() {
  return run({"man", "--version"}).status == 0 && run({"groff", "--version"}).status == 0;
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
  ASSERT_EQ(run({CMAKE_COMMAND, "--install", BUILD_TREE, "--prefix", prefix.text()}).status, 0);
  const std::string page = prefix.text() + "/" + MAN_DIRECTORY + "/man1/tagreport.1";
  const Outcome shown = run({"man", "-l", "-P", "cat", page}, Stdout::capture(),
                            {"env", "-u", "MANOPT", "-u", "MAN_KEEP_FORMATTING", "MANWIDTH=80",
                             "LC_ALL=C.UTF-8"});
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
