// The built program on a folder whose files must come from the disk: what it asks the kernel
// for ahead, and that asking never opens or waits on what is no regular file. Its compiled-in
// folder is COLD_FOLDER, in the build tree, where files can be dropped from memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

// What a traced run asked the kernel for, about one file.
struct Asked {
  std::size_t probes = 0;  // one-byte reads that only look whether the file is in memory
  std::vector<std::pair<long, long>> ranges;  // posix_fadvise WILLNEED offset and length
  std::size_t pathOpens = 0;                  // O_PATH opens, which only look at the entry
};

class ColdReport : public ColdFolderTest {
 protected:
  // Names in the order the folder's own iteration gives them.
  static std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
      names.push_back(e.path().filename().string());
    return names;
  }

  static Outcome tracedRun(const std::string& trace) {
    return run({COLD_TAGREPORT}, Stdout::capture(),
               underStrace(trace, "openat,preadv2,fadvise64"));
  }

  // Per entry name, what the run at `trace` asked for.
  static std::map<std::string, Asked> askedFor(const std::string& trace) {
    std::map<std::string, Asked> asked;
    const auto nameIn = [](const std::string& path) {
      return path.rfind(folder, 0) == 0 ? path.substr(folder.size()) : std::string();
    };
    for (const TracedCall& c : tracedCalls(trace)) {
      if (c.name == "preadv2" && c.args.find("iov_len=1}], 1, 0, RWF_NOWAIT") != std::string::npos)
        ++asked[nameIn(c.fdPath)].probes;
      if (c.name == "fadvise64" && c.args.find("POSIX_FADV_WILLNEED") != std::string::npos) {
        std::istringstream numbers(c.args.substr(c.args.find(',') + 1));
        long offset = 0, length = 0;
        char comma;
        numbers >> offset >> comma >> length;
        asked[nameIn(c.fdPath)].ranges.push_back({offset, length});
      }
      if (c.name == "openat" && c.args.find("O_PATH") != std::string::npos)
        ++asked[nameIn(c.path)].pathOpens;
    }
    asked.erase("");  // anything not in the folder
    return asked;
  }

  // Copies `count` short songs into the folder.
  static void copySongs(int count) {
    for (int i = 0; i < count; ++i)
      fs::copy_file(fixturePath("cjk.flac"), folder + "song-" + std::to_string(i) + ".flac");
  }
};

}  // namespace

// Files in memory are read with nothing asked for ahead; once two in a row have come from the
// disk, each later entry is asked for ahead, once, and the report stays the same.
TEST_F(ColdReport, AsksForFilesAheadOnlyOnceTheyComeFromTheDisk) {
  const std::size_t songs = 30;
  copySongs(songs);
  const std::vector<std::string> names = listing();
  TempFolder scratch;
  const std::string trace = scratch.text() + "/trace";

  const Outcome hot = tracedRun(trace);
  ASSERT_EQ(hot.status, 0) << hot.err;
  for (const auto& [name, a] : askedFor(trace)) {
    EXPECT_EQ(a.probes, 0u) << name;
    EXPECT_TRUE(a.ranges.empty()) << name;
  }

  for (const std::string& name : names) ASSERT_TRUE(evict(folder + name));
  const Outcome cold = tracedRun(trace);
  ASSERT_EQ(cold.status, 0) << cold.err;
  EXPECT_EQ(cold.out, hot.out);
  // The first two show that the disk is needed; every later one is asked for, once.
  std::map<std::string, Asked> asked = askedFor(trace);
  for (std::size_t i = 0; i < songs; ++i) {
    SCOPED_TRACE(names[i]);
    const Asked& a = asked[names[i]];
    EXPECT_EQ(a.probes, i < 2 ? 0u : 1u);
    EXPECT_LE(a.ranges.size(), 1u);  // songs this short in one piece, head and tail together
  }

  // Only the first few from the disk: those are asked for, and once eight in a row are found
  // in memory, asking stops.
  const std::size_t evicted = 5;
  for (std::size_t i = 0; i < evicted; ++i) ASSERT_TRUE(evict(folder + names[i]));
  const Outcome partly = tracedRun(trace);
  ASSERT_EQ(partly.status, 0) << partly.err;
  EXPECT_EQ(partly.out, hot.out);
  asked = askedFor(trace);
  for (std::size_t i = 0; i < songs; ++i) {
    SCOPED_TRACE(names[i]);
    const Asked& a = asked[names[i]];
    // Those in memory are never asked into it. (Which of those from the disk are depends on
    // when the kernel says the first two had to wait: not asserted.)
    if (i >= evicted) {
      EXPECT_TRUE(a.ranges.empty()) << "in memory, yet asked for";
    }
    EXPECT_LE(a.probes, i < 2 ? 0u : 1u);
    if (i >= evicted + 2 * 8) {
      EXPECT_EQ(a.probes, 0u) << "asking went on";
    }
  }

  // Files from the disk, but never two in a row: nothing is asked for.
  for (std::size_t i = 0; i < songs; i += 2) ASSERT_TRUE(evict(folder + names[i]));
  const Outcome scattered = tracedRun(trace);
  ASSERT_EQ(scattered.status, 0) << scattered.err;
  EXPECT_EQ(scattered.out, hot.out);
  for (const auto& [name, a] : askedFor(trace)) {
    EXPECT_EQ(a.probes, 0u) << name;
    EXPECT_TRUE(a.ranges.empty()) << name;
  }
}

// A pipe, a socket and a link to a device among songs that come from the disk: asking for
// them ahead never opens them for reading (a plain open of the pipe would wait for a writer
// for ever), and each gives an empty block. A short song with a cover is asked for whole, as
// TagLib reads the cover with the head; of a longer one, only the head and the tail.
TEST_F(ColdReport, AsksAheadOnlyForRegularFiles) {
  copySongs(12);
  const auto withCover = [&](const std::string& name, std::size_t cover) {
    fs::copy_file(fixturePath("cjk.flac"), folder + name);
    addCover(folder + name, cover);
    return static_cast<long>(fs::file_size(folder + name));
  };
  const long bigSize = withCover("big.flac", 300 << 10);
  ASSERT_GT(bigSize, 192 << 10);
  const long longSize = withCover("long.flac", 5 << 19);
  ASSERT_GT(longSize, 2 << 20);
  ASSERT_EQ(mkfifo((folder + "pipe.mp3").c_str(), 0644), 0);
  makeSocket(folder, "socket.flac");
  fs::create_symlink("/dev/zero", folder + "zero.mp3");

  // Asked for ahead only after two entries in a row from the disk: the first two are songs.
  const std::vector<std::string> moved = {"big.flac", "long.flac", "pipe.mp3", "socket.flac",
                                          "zero.mp3"};
  for (int attempt = 0;; ++attempt) {
    const std::vector<std::string> names = listing();
    bool first = false;
    for (const std::string& m : moved)
      for (std::size_t i = 0; i < 2; ++i)
        if (names[i].rfind(m.substr(0, m.find('.')), 0) == 0) {
          ASSERT_LT(attempt, 100) << "the folder keeps these names first";
          fs::rename(folder + names[i], folder + std::to_string(attempt) + "-" + names[i]);
          first = true;
        }
    if (!first) break;
  }
  const std::vector<std::string> names = listing();
  std::string expected;
  for (const std::string& name : names) expected += folder + name + "\n";
  std::string big, longer;
  for (const std::string& name : names) {
    if (name.find("pipe") != std::string::npos || name.find("zero") != std::string::npos)
      expected += reportBlock(freshRecord("mp3"));
    else if (name.find("socket") != std::string::npos)
      expected += reportBlock(freshRecord("flac"));
    else
      expected += reportBlock(fixture("cjk.flac"));
    if (name.find("big") != std::string::npos) big = name;
    if (name.find("long") != std::string::npos) longer = name;
  }

  for (const std::string& name : names)
    if (fs::is_regular_file(fs::symlink_status(folder + name))) {
      ASSERT_TRUE(evict(folder + name));
    }
  TempFolder scratch;
  const std::string trace = scratch.text() + "/trace";
  const Outcome r = tracedRun(trace);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);

  for (const TracedCall& c : readingOpens(tracedCalls(trace), folder))
    EXPECT_TRUE(isRegularFile(c.resultPath) && c.resultPath.rfind(folder, 0) == 0)
        << "opened " << c.resultPath << " for reading";
  std::map<std::string, Asked> asked = askedFor(trace);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const Asked& a = asked[names[i]];
    const bool regular = fs::is_regular_file(fs::symlink_status(folder + names[i]));
    if (i >= 2 && regular) {
      EXPECT_EQ(a.probes, 1u);
    }
    EXPECT_LE(a.probes, 1u);
    EXPECT_LE(a.pathOpens, 2u);  // once to ask ahead, once to read
    if (names[i] != longer) {
      EXPECT_LE(a.ranges.size(), 1u);
    }
  }
  const std::vector<std::pair<long, long>> whole = {{0, bigSize}};
  EXPECT_EQ(asked[big].ranges, whole);
  // The head TagLib reads first, and the tail where the tags of some formats lie.
  const std::vector<std::pair<long, long>> headAndTail = {{0, 128 << 10},
                                                          {longSize - (64 << 10), 64 << 10}};
  EXPECT_EQ(asked[longer].ranges, headAndTail);
}
