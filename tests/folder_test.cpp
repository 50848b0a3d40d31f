// The compiled-in folder: each awkward name reaches the program byte for byte, its man page
// names it, and the suite's own end-to-end folder cannot be turned against what it points at.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

// The table of tests/CMakeLists.txt: each program there lists NAMES_ROOT <key> / <name> /,
// and each man page names that folder.
struct Name {
  std::string key;
  std::string name;
};

void PrintTo(const Name& n, std::ostream* os) { *os << n.key; }

const std::vector<Name> names = {FOLDER_NAMES};

class FolderName : public ::testing::TestWithParam<Name> {
 protected:
  const std::string root = NAMES_ROOT + GetParam().key;
  const std::string folder = root + "/" + GetParam().name + "/";
  const std::string program = NAMES_PROGRAMS + GetParam().key;
};

// What man shows of a page in `locale`, one line per line, without indentation.
std::vector<std::string> renderedLines(const std::string& page,
                                       const std::string& locale = "C.UTF-8") {
  const Outcome shown = run({page}, Stdout::capture(),
                            {"env", "MANWIDTH=1000", "LC_ALL=" + locale, "man", "-l", "-P", "cat"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::vector<std::string> lines;
  std::istringstream in(shown.out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line.substr(std::min(line.find_first_not_of(' '), line.size())));
  return lines;
}

bool manIsInstalled() {
  return run({"man", "--version"}, Stdout::to("/dev/null")).status == 0 &&
         run({"groff", "--version"}, Stdout::to("/dev/null")).status == 0;
}

}  // namespace

TEST_P(FolderName, ProgramListsExactlyThatFolder) {
  ASSERT_EQ(makeOurFolder(root), "");
  // Run from a folder of fake libraries, which the loader must not look in.
  TempFolder trap;
  plantFakeLibraries(trap.path(), program);
  const Outcome missing = run({program}, Stdout::capture(), {}, trap.text());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "tagreport: cannot list " + folder + ": No such file or directory\n");

  fs::create_directory(folder);
  fs::copy_file(fixturePath("cjk.flac"), folder + "cjk.flac");
  const Outcome r = run({program}, Stdout::capture(), {}, trap.text());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, folder + "cjk.flac\n" + reportBlock(fixture("cjk.flac")));
  EXPECT_EQ(removeOurFolder(root), "");
}

// man may keep one formatted copy of a page for the readers of every locale, so the page shows
// the folder the same way in each: where groff has Unicode as where it has none and would
// print a look-alike ("Bjork") or nothing.
TEST_P(FolderName, ManPageNamesThatFolder) {
  if (!manIsInstalled()) GTEST_SKIP() << "man and groff are not installed";
  const std::string page = std::string(NAMES_PROGRAMS) + GetParam().key + ".1";
  for (const std::string locale : {"C.UTF-8", "C", "POSIX"}) {
    const std::vector<std::string> lines = renderedLines(page, locale);
    EXPECT_NE(std::find(lines.begin(), lines.end(), pageShown(folder)), lines.end())
        << "in " << locale << ", the page does not show " << pageShown(folder);
  }
}

// The page shows the folder by the program's own terminal rules (its C0, C1 and bidi controls
// and bytes that are not UTF-8 as the listing shows them on a terminal), and every byte
// outside ASCII besides: the listing on a terminal, so escaped, is the page's folder.
TEST_P(FolderName, ManPageShowsTheFolderAsTheProgramDoesOnATerminal) {
  if (!manIsInstalled()) GTEST_SKIP() << "man and groff are not installed";
  ASSERT_EQ(makeOurFolder(root), "");
  fs::create_directory(folder);
  fs::copy_file(fixturePath("cjk.flac"), folder + "cjk.flac");
  const Outcome onTerminal = runOnPty({program});
  EXPECT_EQ(removeOurFolder(root), "");
  ASSERT_EQ(onTerminal.status, 0) << onTerminal.err;
  const std::string listed = onTerminal.out.substr(0, onTerminal.out.find('\n'));
  const std::string entry = "cjk.flac";
  ASSERT_GT(listed.size(), entry.size());
  const std::string shown = pageShown(listed.substr(0, listed.size() - entry.size()));
  const std::vector<std::string> lines =
      renderedLines(std::string(NAMES_PROGRAMS) + GetParam().key + ".1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), shown), lines.end())
      << "on a terminal the program lists " << pageShown(listed) << "; the page does not show "
      << shown;
}

INSTANTIATE_TEST_SUITE_P(Names, FolderName, ::testing::ValuesIn(names),
                         [](const auto& info) { return info.param.key; });

TEST(ManPage, InstalledPageNamesTheFolderTheProgramLists) {
  if (!manIsInstalled()) GTEST_SKIP() << "man and groff are not installed";
  TempFolder prefix;
  const Outcome install = run({CMAKE_COMMAND, "--install", BUILD_TREE, "--prefix", prefix.text()},
                              Stdout::to("/dev/null"));
  ASSERT_EQ(install.status, 0) << install.err;
  const std::vector<std::string> lines =
      renderedLines(prefix.text() + "/" + MAN_DIRECTORY + "/man1/tagreport.1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), DEFAULT_FOLDER), lines.end());
}

// Something planted at the end-to-end folder's place before the suite makes it: the suite
// refuses to run, and leaves what a link points at untouched.
TEST(ReportFolder, RefusesWhatIsPlantedAtItsPlace) {
  const std::string place = E2EFolderTest::place;
  ASSERT_EQ(E2EFolderTest::removeFolder(), "");
  TempFolder target;
  touch(target.path() / "precious.flac", "keep me");
  fs::create_directory(target.path() / "inside");
  touch(target.path() / "inside" / "also.ogg", "keep me too");

  struct Case {
    std::string what;
    std::function<bool()> plant;  // false when it cannot be planted here
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a link to a folder",
       [&] {
         fs::create_directory_symlink(target.path(), place);
         return true;
       },
       "it is a symbolic link"},
      {"a dangling link",
       [&] {
         fs::create_symlink(target.path() / "nowhere", place);
         return true;
       },
       "it is a symbolic link"},
      {"another user's folder",
       [&] {
         if (geteuid() != 0) return false;  // only root can give a folder away
         fs::create_directory(place);
         return chown(place.c_str(), 65534, 65534) == 0;
       },
       "it belongs to user 65534, not to this one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.plant()) {
      std::cout << "[ SKIPPED  ] " << c.what << ": needs root\n";
      continue;
    }
    EXPECT_EQ(E2EFolderTest::makeFolder(), "will not remove " + place + ": " + c.refusal);
    EXPECT_EQ(E2EFolderTest::removeFolder(), "will not remove " + place + ": " + c.refusal);
    EXPECT_EQ(readFile(target.path() / "precious.flac"), "keep me");
    EXPECT_EQ(readFile(target.path() / "inside" / "also.ogg"), "keep me too");
    // The plant itself, by its own name: a link goes, its target stays.
    if (fs::is_symlink(fs::symlink_status(place)))
      fs::remove(place);
    else
      fs::remove_all(place);
  }

  // A leftover of a run of ours that stopped half way is ours to clear.
  fs::create_directory(place);
  touch(place + "/left-over.mp3");
  EXPECT_EQ(E2EFolderTest::makeFolder(), "");
  EXPECT_TRUE(fs::is_empty(place));
  EXPECT_EQ(E2EFolderTest::removeFolder(), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(place)));
}
