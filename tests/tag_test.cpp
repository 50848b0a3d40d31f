/*
 * Checks the tag reader by reading files from disk and comparing the resulting record with an
 * expected one through sameRecord. Audio fixtures are compared with their listed values, while
 * entries that yield no song are compared with a fresh record carrying just a format. Several
 * tests call readTag repeatedly on one Tag, because values left over from an earlier song show up
 * only on reuse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <taglib/tversionnumber.h>

#include "Tag.h"
#include "fixtures.h"
#include "record.h"

namespace fs = std::filesystem;

// The fixtures' values are chosen by the TagLib the tests were built against; they hold only
// if that is also the library that runs.
TEST(TagLibRelease, RunningLibraryIsTheOneTheValuesAreChosenFor) {
  const TagLib::VersionNumber running = TagLib::runtimeVersion();
  // The macros are fixed when the tests are compiled, while runtimeVersion() answers from the
  // library loaded now, so the two can differ after an upgrade without a rebuild.
  EXPECT_EQ(running.toString(),
            TagLib::VersionNumber(TAGLIB_MAJOR_VERSION, TAGLIB_MINOR_VERSION, TAGLIB_PATCH_VERSION)
                .toString());
}

class ReadFixture : public ::testing::TestWithParam<Expected> {};

TEST_P(ReadFixture, CopiesTagAndAudioProperties) {
  Tag tag;
  tag.readTag(fixturePath(GetParam().name).c_str());
  EXPECT_TRUE(sameRecord(tag.getMetadata(), GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Audio, ReadFixture, ::testing::ValuesIn(audioFixtures()),
                         [](const ::testing::TestParamInfo<Expected>& info) {
                           std::string name;
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // accents.mp3 becomes accents_mp3. Names must also stay unique after
                           // this replacement.
                           for (char c : info.param.name) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

TEST(Reader, RecordStartsEmptyAndZero) {
  const Tag tag;
  EXPECT_TRUE(sameRecord(tag.getMetadata(), freshRecord("")));
}

TEST(Reader, UnreadableEntryAfterASongGetsAFreshRecord) {
  TempFolder folder;
  const fs::path dir = folder.path();
  struct Case {
    std::string name;
    std::string format;
    // A fatal assertion inside one of these returns from the callable alone; the loop below still
    // goes on to read the path.
    std::function<void(const fs::path&)> make;
  };
  // The expected format is the text after the name's last dot, whatever the entry is: the
  // directory Best.Of gives "Of".
  const std::vector<Case> cases = {
      {"notes.txt", "txt", [](const fs::path& p) { touch(p, "not audio\n"); }},
      {"Best.Of", "Of", [](const fs::path& p) { fs::create_directory(p); }},
      {"empty.mp3", "mp3", [](const fs::path& p) { touch(p); }},
      {"noise.flac", "flac", [](const fs::path& p) { touch(p, std::string(4096, '\x5a')); }},
      // The library would block for ever opening a named pipe.
      {"pipe.mp3", "mp3", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"zero.mp3", "mp3", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"dangling.ogg", "ogg", [](const fs::path& p) { fs::create_symlink("nowhere.ogg", p); }},
      {"missing.m4a", "m4a", [](const fs::path&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir / c.name);
    Tag tag;
    // Fills the record with a real song first, so that a read which merely left it untouched would
    // fail the comparison.
    tag.readTag(fixturePath("accents.mp3").c_str());
    tag.readTag((dir / c.name).c_str());
    EXPECT_TRUE(sameRecord(tag.getMetadata(), freshRecord(c.format)));
  }
}

TEST(Reader, LinkToASongIsRead) {
  TempFolder folder;
  const fs::path link = folder.path() / "link.ogg";
  fs::create_symlink(fixturePath("vorbis.ogg"), link);
  Tag tag;
  tag.readTag(link.c_str());
  EXPECT_TRUE(sameRecord(tag.getMetadata(), fixture("vorbis.ogg")));
}

TEST(Reader, CopyKeepsItsValuesAfterTheReaderMovesOn) {
  Tag tag;
  tag.readTag(fixturePath("accents.mp3").c_str());
  // Held by value, since a reference could change with the next readTag.
  const Metadata first = tag.getMetadata();
  tag.readTag(fixturePath("cjk.flac").c_str());
  EXPECT_TRUE(sameRecord(first, fixture("accents.mp3")));
  EXPECT_TRUE(sameRecord(tag.getMetadata(), fixture("cjk.flac")));
  // And nothing of the tagged song survives in the next, untagged one.
  tag.readTag(fixturePath("untagged.mp3").c_str());
  EXPECT_TRUE(sameRecord(tag.getMetadata(), fixture("untagged.mp3")));
}
