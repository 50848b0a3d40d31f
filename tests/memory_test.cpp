// The program's peak memory on crafted files of millions of small objects, with the
// small-block lists (src/Memory.cpp) and with glibc's allocator alone. The lists may hold back
// only a bounded part of what a file frees, and only in glibc's own sizes: so a folder of such
// files peaks as its worst file does alone, and no higher than without the lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "craft.h"
#include "fixtures.h"
#include "run.h"

namespace {

// The crafted files whose small objects number in the millions, every one freed at its end.
const std::vector<std::string> manySmall = {"many-frames.mp3", "many-items.mp3", "many-blocks.flac",
                                            "million-chunks.wav"};

// Peak resident size, KiB, of `program` on the end-to-end folder as it is now.
long peakOf(const std::string& program) {
  TempFolder scratch;
  const std::string figure = (scratch.path() / "peak").string();
  const Outcome r = run({program}, Stdout::to("/dev/null"), {PEAK_PROGRAM, figure});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string text = readFile(figure);
  return text.empty() ? 0 : std::stol(text);
}

class ReportMemory : public E2EFolderTest {};

}  // namespace

TEST_F(ReportMemory, AFolderOfCraftedFilesPeaksAsItsWorstFileAloneAndAsWithoutTheLists) {
#ifdef TAGREPORT_SANITIZE
  GTEST_SKIP() << "the sanitizer's own bookkeeping would be measured";
#endif
  // Made beside the end-to-end folder, so that a rename moves a file in or out of it.
  TempFolder made(std::filesystem::path(E2EFolderTest::place).parent_path());
  long worstAlone = 0;
  for (const std::string& name : manySmall) {
    craft::entry(name).write((made.path() / name).string());
    std::filesystem::rename(made.path() / name, folder + name);
    worstAlone = std::max(worstAlone, peakOf(E2E_TAGREPORT));
    std::filesystem::rename(folder + name, made.path() / name);
  }
  for (const std::string& name : manySmall)
    std::filesystem::rename(made.path() / name, folder + name);
  const long together = peakOf(E2E_TAGREPORT);
  const long withoutLists = peakOf(E2E_MALLOC_TAGREPORT);

  // Every peak is hundreds of MB: 5 % is far more than the runs vary by, and far less than
  // what lists that kept every freed block, or rounded requests past glibc's sizes, would add
  // (a third and more). The 2 MiB more is what they may hold, for a TagLib that reads these
  // files in far less.
  const long slack = 2048;
  EXPECT_LE(together, worstAlone * 105 / 100 + slack) << "worst alone " << worstAlone;
  EXPECT_LE(together, withoutLists * 105 / 100 + slack) << "without the lists " << withoutLists;
}

// An Ogg comment is put together page by page, and TagLib frees the pieces as it goes: an Opus
// file with a 60 MB picture (80 MB of base64 over 1,250 pages) peaks no higher than through
// TagLib's own FileStream, as the heap hands back what a huge tag leaves free.
TEST_F(ReportMemory, AnOggPictureOfManyPagesPeaksAsThroughFileStream) {
#ifdef TAGREPORT_SANITIZE
  GTEST_SKIP() << "the sanitizer's own bookkeeping would be measured";
#endif
  TempFolder made;
  const std::string wav = made.text() + "/noise.wav";
  const std::string picture = made.text() + "/picture.jpg";
  std::string bytes = "\xff\xd8\xff\xe0";
  bytes.resize(60000000);
  for (std::size_t i = 4; i < bytes.size(); ++i)  // no encoder squeezes it
    bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  touch(picture, bytes);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                 "-i", "anoisesrc=c=pink:r=44100:a=0.3:seed=11:d=5", "-ac", "2",
                                 wav},
        std::vector<std::string>{"opusenc", "--quiet", "--title", "Large picture", "--picture",
                                 "3||||" + picture, wav, folder + "picture.opus"}}) {
    const Outcome r = run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }
  const long ours = peakOf(E2E_TAGREPORT);
  TempFolder scratch;
  const std::string figure = (scratch.path() / "peak").string();
  const Outcome r = run({FLOOR_PROGRAM, folder}, Stdout::to("/dev/null"), {PEAK_PROGRAM, figure});
  ASSERT_EQ(r.status, 0) << r.err;
  const long theirs = std::stol(readFile(figure));
  // About 290 MB each; a heap that kept what the tag left would add a fifth.
  EXPECT_LE(ours, theirs * 105 / 100) << "through FileStream " << theirs;
}

// The sanitizer build keeps the lists and tells the sanitizer which of their blocks are free:
// each fault on one of them is reported, and a run without one is clean.
class SmallBlockLists : public ::testing::TestWithParam<std::string> {};

TEST_P(SmallBlockLists, TheSanitizerReportsAFaultOnABlock) {
#ifndef TAGREPORT_SANITIZE
  if (GetParam() != "none") GTEST_SKIP() << "only the sanitizer build sees inside the lists";
#endif
  const Outcome r = run({LIST_FAULTS, GetParam()});
  if (GetParam() == "none") {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.err.find("ERROR: AddressSanitizer") != std::string::npos ||
                r.err.find("tagreport: small-block lists: ") != std::string::npos)
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(, SmallBlockLists,
                         ::testing::Values("none", "read-after-delete", "delete-twice",
                                           "write-past"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });
