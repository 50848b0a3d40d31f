// The man page as `man` shows it: at 80 columns no name or path is hyphenated and no line is
// stretched around a word too long to fit; and the folder it names reads the same, true, to
// every reader, whatever their locale and whoever read the page first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run.h"

namespace {

bool manIsInstalled() {
  return run({"man", "--version"}).status == 0 && run({"groff", "--version"}).status == 0;
}

// Writes, by the build's own tool, the page of a program that lists `folder` to `page`.
void writePage(const std::string& folder, const std::string& page, const TempFolder& scratch) {
  const std::string folderFile = scratch.text() + "/folder";
  std::ofstream(folderFile, std::ios::binary) << folder;
  const Outcome made =
      run({std::string(BUILD_TREE) + "/doc/man_page",
           std::string(SOURCE_TREE) + "/doc/tagreport.1.in", folderFile, folderFile, page});
  ASSERT_EQ(made.status, 0) << made.err;
}

// The lines of what `man` shows, each without its indentation.
std::vector<std::string> lines(const std::string& shown) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < shown.size();) {
    const std::size_t end = std::min(shown.find('\n', at), shown.size());
    const std::string line = shown.substr(at, end - at);
    out.push_back(line.substr(std::min(line.find_first_not_of(' '), line.size())));
    at = end + 1;
  }
  return out;
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Columns a line takes: one per UTF-8 character (the page holds no wide ones).
std::size_t columns(const std::string& line) {
  return std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

// The word a line ends in, without a final hyphen, when the line breaks inside it.
std::string brokenWord(const std::string& line) {
  static const std::string hyphens[] = {"\u2010", "-"};  // groff's hyphen in UTF-8, and ASCII
  for (const std::string& h : hyphens) {
    if (line.size() < h.size() || line.compare(line.size() - h.size(), h.size(), h) != 0) continue;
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
  const Outcome shown =
      run({"man", "-l", "-P", "cat", page}, Stdout::capture(),
          {"env", "-u", "MANOPT", "-u", "MAN_KEEP_FORMATTING", "MANWIDTH=80", "LC_ALL=C.UTF-8"});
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
    EXPECT_TRUE(
        std::all_of(broken.begin(), broken.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        << "a name is hyphenated: " << line;
    EXPECT_FALSE(stretched(line)) << "a stretched line: " << line;
  }
  EXPECT_TRUE(folderShown) << "the page does not show " << folder << " on a line of its own";
  EXPECT_TRUE(settingShown) << "the page does not name TAGREPORT_MUSIC_FOLDER whole";
}

// man keeps one formatted copy of a page (its cat page, made by whoever reads it first) and
// serves it to every later reader, converted to their locale's character set: a character
// that set lacks becomes a question mark or a look-alike. Read through man's own search and
// cache, first in each locale in turn, the folder reads the same in every locale.
TEST(ManPage, EveryReaderSeesTheFolderWhoeverReadItFirst) {
  if (!manIsInstalled()) GTEST_SKIP() << "man and groff are not installed";
  TempFolder scratch;
  // Latin-1 comes from a locale made here, as the release may have generated none but C.
  const std::string locales = scratch.text() + "/locales";
  std::filesystem::create_directory(locales);
  const Outcome made =
      run({"localedef", "-i", "de_DE", "-f", "ISO-8859-1", locales + "/de_DE.ISO-8859-1"});
  ASSERT_EQ(made.status, 0) << "localedef (the locales package) is needed: " << made.err;

  const std::string hierarchy = scratch.text() + "/man";
  std::filesystem::create_directories(hierarchy + "/man1");
  std::filesystem::create_directories(hierarchy + "/cat1");  // man keeps formatted pages here
  const std::string folder = "/srv/M\xc3\xbcsic \xe2\x98\x83 \xc3\xa9t\xc3\xa9/";
  writePage(folder, hierarchy + "/man1/tagreport.1", scratch);
  ASSERT_EQ(run({"mandb", "-q", hierarchy}, Stdout::to("/dev/null")).status, 0);
  const std::string cached = hierarchy + "/cat1/tagreport.1.gz";

  const std::vector<std::string> readers = {"C", "C.UTF-8", "de_DE.ISO-8859-1", "POSIX"};
  const auto read = [&](const std::string& locale) {
    return run({"man", "tagreport"}, Stdout::capture(),
               {"env", "-u", "MANOPT", "-u", "LANGUAGE", "MANPAGER=cat", "MANPATH=" + hierarchy,
                "MANWIDTH=80", "LOCPATH=" + locales, "LC_ALL=" + locale});
  };
  for (const std::string& first : readers) {
    SCOPED_TRACE("read first in " + first);
    std::filesystem::remove(cached);
    ASSERT_EQ(read(first).status, 0);
    ASSERT_TRUE(std::filesystem::exists(cached)) << "man kept no formatted copy";
    for (const std::string& locale : readers) {
      const Outcome shown = read(locale);
      ASSERT_EQ(shown.status, 0) << shown.err;
      EXPECT_TRUE(holds(lines(shown.out), pageShown(folder)))
          << "in " << locale << ", the page does not show " << pageShown(folder) << ":\n"
          << shown.out;
    }
  }
}

// The page shows a folder by the report's own terminal rules, and every byte outside ASCII
// besides: for names that hold controls of every kind, bidi controls and bytes that are not
// UTF-8, the page's folder is what the report lists on a terminal, but for those bytes.
class ReportManPage : public E2EFolderTest {};

TEST_F(ReportManPage, ShowsTheFolderAsTheReportShowsItOnATerminal) {
  if (!manIsInstalled()) GTEST_SKIP() << "man and groff are not installed";
  const std::vector<std::string> names = {
      "C1 \xc2\x85 \xc2\x9b"
      "31m",                                      // next line; the 8-bit CSI, as UTF-8
      "bidi \xe2\x80\xae \xe2\x81\xa6 \xd8\x9c",  // right-to-left override; isolate; Arabic mark
      "not UTF-8 \xff \xc0\xaf \xe2\x98",         // no such byte; overlong; cut short
      "C0 \x1b]0;x\x07 \x7f \t",                  // a title sequence, DEL, a tab
      "printable M\xc3\xbcsic \xe2\x98\x83 \\x41",
  };
  TempFolder scratch;
  for (const std::string& name : names) {
    SCOPED_TRACE(pageShown(name));
    ASSERT_TRUE(std::filesystem::create_directory(folder + name));
    const Outcome onTerminal = runOnPty({E2E_TAGREPORT});
    std::filesystem::remove(folder + name);
    ASSERT_EQ(onTerminal.status, 0) << onTerminal.err;
    const std::string listed = onTerminal.out.substr(0, onTerminal.out.find('\n'));

    const std::string page = scratch.text() + "/tagreport.1";
    writePage(folder + name + "/", page, scratch);
    const Outcome shown = run({"man", "-l", page}, Stdout::capture(),
                              {"env", "-u", "MANOPT", "MANWIDTH=1000", "LC_ALL=C.UTF-8"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // What the terminal shows as it is, the page shows so too, but bytes outside ASCII.
    EXPECT_TRUE(holds(lines(shown.out), pageShown(listed) + "/"))
        << "the report lists " << pageShown(listed) << " on a terminal; the page shows:\n"
        << shown.out;
  }
}
