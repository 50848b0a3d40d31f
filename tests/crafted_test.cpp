// The built program on a folder of real songs and one crafted file (deep nesting, a huge
// count, a sparse file over 4 GiB): it must end with status 0, the songs' blocks exact and
// the crafted file's block well formed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <taglib/taglib.h>

#include "craft.h"
#include "fixtures.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

// Entries that overflow the stack inside TagLib before 2.3 (tests/taglib-faults/README.md).
const std::set<std::string> stackFaultsBefore2_3 = {
    "nested-atoms.m4a",
    "nested-chapters.mp3",
    "nested-contents.mp3",
};
constexpr bool taglibBoundsNesting = TAGLIB_MAJOR_VERSION > 2 ||
                                     (TAGLIB_MAJOR_VERSION == 2 && TAGLIB_MINOR_VERSION >= 3);

// Real songs whose blocks every TagLib 2 gives alike.
const std::vector<std::string> songs = {"accents.mp3", "cjk.flac", "vorbis.ogg", "opus.opus",
                                        "riff.wav"};

std::vector<std::string> craftedNames() {
  std::vector<std::string> names;
  for (const craft::Crafted& c : craft::entries()) names.push_back(c.name);
  return names;
}

// A block whose lines carry the report's labels in order, the given type and the rule.
void expectWellFormed(const std::string& block, const std::string& format) {
  static const char* const labels[] = {
      "Artist: ", "Title: ",      "Album: ",   "Track: ",  "Year: ",
      "Genre: ",  "Samplerate: ", "Bitrate: ", "Format: ", "Length: "};
  std::istringstream lines(block);
  std::string line;
  for (const char* label : labels) {
    std::getline(lines, line);
    EXPECT_EQ(line.rfind(label, 0), 0u) << line;
  }
  EXPECT_NE(block.find("\nFormat: " + format + "\n"), std::string::npos) << block;
  std::getline(lines, line);
  EXPECT_EQ(line, std::string(70, '-'));
}

class ReportCrafted : public E2EFolderTest, public ::testing::WithParamInterface<std::string> {};

}  // namespace

TEST_P(ReportCrafted, EndsWithStatusZeroAndTheSongsExact) {
  const craft::Crafted& crafted = craft::entry(GetParam());
  if (stackFaultsBefore2_3.count(crafted.name) && !taglibBoundsNesting)
    GTEST_SKIP() << "overflows the stack inside TagLib " << TAGLIB_MAJOR_VERSION << "."
                 << TAGLIB_MINOR_VERSION << "." << TAGLIB_PATCH_VERSION;

  for (const std::string& song : songs) fs::copy_file(fixturePath(song), folder + song);
  crafted.write(folder + crafted.name);

  // How long it takes is the benchmark's business (bench/crafted); here it only has to end.
  const Outcome r = run({E2E_TAGREPORT});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  std::vector<std::string> names;
  std::string listing;
  for (const fs::directory_entry& d : fs::directory_iterator(folder)) {
    names.push_back(d.path().filename().string());
    listing += d.path().string() + "\n";
  }
  ASSERT_EQ(r.out.substr(0, listing.size()), listing);

  std::istringstream blocks(r.out.substr(listing.size()));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string block;
    for (int i = 0; i < 11; ++i) {
      std::string line;
      ASSERT_TRUE(std::getline(blocks, line)) << "report ends early";
      block += line + "\n";
    }
    if (name != crafted.name) {
      EXPECT_EQ(block, reportBlock(fixture(name)));
    } else if (crafted.exact) {
      EXPECT_EQ(block, reportBlock(*crafted.exact));
    } else {
      expectWellFormed(block, fs::path(name).extension().string().substr(1));
    }
  }
  EXPECT_TRUE(blocks.peek() == EOF) << "more output than entries";
}

INSTANTIATE_TEST_SUITE_P(, ReportCrafted, ::testing::ValuesIn(craftedNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });
