/*
 * Checks how a path's type is cut from its text and how a folder's entries are gathered into
 * File::entries. The type cases are one table. Each folder test gets its own temp folder and File,
 * imports by path, and compares entries with a listing it takes itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "File.h"
#include "fixtures.h"

namespace fs = std::filesystem;

TEST(ParseFiletype, TakesTheTextAfterTheLastDotOfTheLastName) {
  struct Case {
    std::string path;
    std::string type;
  };
  // A dot counts only in the last name: "/music/Best.Of/README" has no type, while a leading dot
  // does count, so ".cover" gives "cover".
  const std::vector<Case> cases = {
      {"/music/song.mp3", "mp3"},
      {"/music/Song.FLAC", "FLAC"},
      {"/music/archive.tar.gz", "gz"},
      {"/music/name.", ""},
      {"", ""},
      {"/music/.cover", "cover"},
      {".cover", "cover"},
      {"/music/Best.Of/README", ""},
      {"README", ""},
      {"song.ogg", "ogg"},
      {"/music/", ""},
      {"/mu.sic/track 01.opus", "opus"},
  };
  for (const Case& c : cases) {
    const std::string_view type = parseFiletype(c.path);
    EXPECT_EQ(type, c.type) << c.path;
    // The result is a view into the argument, not a copy.
    EXPECT_TRUE(type.data() >= c.path.data() &&
                type.data() + type.size() <= c.path.data() + c.path.size())
        << c.path;
  }
}

class FolderScan : public ::testing::Test {
 protected:
  void addEntries() {
    touch(folder.path() / "a.mp3");
    fs::create_directory(folder.path() / "sub");
    touch(folder.path() / ".hidden");
  }
  // Directory order is unspecified, so the wanted list comes from iterating the same folder, which
  // must not change between this call and the import.
  std::vector<std::string> expected(const std::string& prefix) const {
    std::vector<std::string> paths;
    for (const fs::directory_entry& e : fs::directory_iterator(folder.path()))
      paths.push_back(prefix + e.path().filename().string());
    return paths;
  }

  TempFolder folder;
  File file;
};

TEST_F(FolderScan, EmptyFolderAddsNothing) {
  file.importFolder(folder.text());
  EXPECT_TRUE(file.entries.empty());
}

TEST_F(FolderScan, ListsEveryEntryInIterationOrderAndAppendsOnEachCall) {
  addEntries();
  const std::vector<std::string> once = expected(folder.text() + "/");
  // Without this count, two empty lists would compare equal and prove nothing.
  ASSERT_EQ(once.size(), 3u);
  EXPECT_TRUE(std::count(once.begin(), once.end(), folder.text() + "/.hidden"));

  file.importFolder(folder.text());
  EXPECT_EQ(file.entries, once);

  file.importFolder(folder.text());
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(file.entries, twice);
}

TEST_F(FolderScan, AddsOneSlashOnlyWhenTheFolderHasNone) {
  addEntries();
  // The prefix already ends in a slash, so a second one added by the import would show as "//" in
  // each path.
  file.importFolder(folder.text() + "/");
  EXPECT_EQ(file.entries, expected(folder.text() + "/"));
}

TEST_F(FolderScan, MissingFolderRaisesAndAddsNothing) {
  const std::string missing = folder.text() + "/missing";
  try {
    file.importFolder(missing);
    // FAIL returns from the test, so the check after the catch runs only once the error was
    // caught.
    FAIL() << "no error for a missing folder";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(e.path1(), missing);
  }
  EXPECT_TRUE(file.entries.empty());
}
