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

// What a traced run asked the kernel for, about one file, and what the kernel answered.
struct Asked {
  std::size_t probes = 0;       // one-byte reads that only look whether the file is in memory
  bool probedFromDisk = false;  // a probe found it not in memory
  // Its first read, made without waiting, stopped short: the file had to come from the disk.
  // Whether it does is the kernel's to say: the read without waiting starts the disk's own
  // read, which on a busy machine can end before the kernel looks again.
  bool waited = false;
  std::vector<std::pair<long, long>> ranges;  // posix_fadvise WILLNEED offset and length
  std::size_t pathOpens = 0;                  // O_PATH opens, which only look at the entry
};

// The first number after `key` in `text`, or -1.
long numberAfter(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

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
    return run({COLD_TAGREPORT}, Stdout::capture(), underStrace(trace, "openat,preadv2,fadvise64"));
  }

  // Per entry name, what the run at `trace` asked for.
  static std::map<std::string, Asked> askedFor(const std::string& trace) {
    std::map<std::string, Asked> asked;
    const auto nameIn = [](const std::string& path) {
      return path.rfind(folder, 0) == 0 ? path.substr(folder.size()) : std::string();
    };
    std::map<std::string, bool> read;
    for (const TracedCall& c : tracedCalls(trace)) {
      const bool noWait = c.name == "preadv2" && c.args.find("RWF_NOWAIT") != std::string::npos;
      if (noWait && c.args.find("iov_len=1}], 1, 0, RWF_NOWAIT") != std::string::npos) {
        Asked& a = asked[nameIn(c.fdPath)];
        ++a.probes;
        if (c.result != 1) a.probedFromDisk = true;
      } else if (noWait && !read[nameIn(c.fdPath)]) {
        read[nameIn(c.fdPath)] = true;
        const long length = numberAfter(c.args, "iov_len=");
        const long offset = numberAfter(c.args, "}], 1, ");
        std::error_code error;
        const auto size = fs::file_size(folder + nameIn(c.fdPath), error);
        asked[nameIn(c.fdPath)].waited =
            c.error == "EAGAIN" || (c.result >= 0 && c.result < length && !error &&
                                    static_cast<std::uintmax_t>(offset + c.result) < size);
      }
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

  // Checks what a run over `names` (the listing, in order) asked for ahead against what the
  // kernel answered it, as the run's trace records that: nothing is asked for before two
  // entries in a row have come from the disk; from the next on, each regular file is asked for
  // once, until eight in a row are found in memory (what is no regular file counts as found);
  // one found not in memory is asked into it, whole when short, else its head and its tail.
  // Returns whether asking began.
  static bool checkAskedAhead(const std::vector<std::string>& names,
                              std::map<std::string, Asked> asked) {
    std::size_t first = names.size();  // the first entry that may be asked for
    for (std::size_t i = 1; i < names.size() && first == names.size(); ++i)
      if (asked[names[i - 1]].waited && asked[names[i]].waited) first = i + 1;
    std::size_t found = 0;  // in memory, in a row
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      const Asked& a = asked[names[i]];
      const std::string path = folder + names[i];
      const bool regular = fs::is_regular_file(fs::symlink_status(path));
      EXPECT_LE(a.probes, i < first ? 0u : 1u) << "asked for before two in a row waited";
      if (i >= first && found < 8) {
        if (regular) {
          EXPECT_EQ(a.probes, 1u) << "not asked for while asking";
        }
        found = !regular || (a.probes == 1 && !a.probedFromDisk) ? found + 1 : 0;
      }
      if (!regular || a.probes == 0 || !a.probedFromDisk) {
        EXPECT_TRUE(a.ranges.empty()) << "asked into memory, yet not found missing there";
        continue;
      }
      const long size = static_cast<long>(fs::file_size(path));
      const std::vector<std::pair<long, long>> whole = {{0, size}};
      // The head TagLib reads first, and the tail where the tags of some formats lie.
      const std::vector<std::pair<long, long>> headAndTail = {{0, 128 << 10},
                                                              {size - (64 << 10), 64 << 10}};
      EXPECT_EQ(a.ranges, size <= (2 << 20) ? whole : headAndTail);
    }
    return first < names.size();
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

  // All from the disk: asked for ahead once the first two in a row have waited for it. (The
  // kernel may find one in memory all the same, on a busy machine; then the next run.)
  bool began = false;
  for (int run = 0; run < 10 && !began; ++run) {
    for (const std::string& name : names) ASSERT_TRUE(evict(folder + name));
    const Outcome cold = tracedRun(trace);
    ASSERT_EQ(cold.status, 0) << cold.err;
    EXPECT_EQ(cold.out, hot.out);
    began = checkAskedAhead(names, askedFor(trace));
  }
  EXPECT_TRUE(began) << "in 10 runs, never two files in a row had to wait for the disk";

  // Only the first few from the disk: those are asked for, and once eight in a row are found
  // in memory, asking stops.
  const std::size_t evicted = 5;
  for (std::size_t i = 0; i < evicted; ++i) ASSERT_TRUE(evict(folder + names[i]));
  const Outcome partly = tracedRun(trace);
  ASSERT_EQ(partly.status, 0) << partly.err;
  EXPECT_EQ(partly.out, hot.out);
  const std::map<std::string, Asked> asked = askedFor(trace);
  checkAskedAhead(names, asked);
  for (std::size_t i = 0; i < songs; ++i) {
    SCOPED_TRACE(names[i]);
    const Asked& a = asked.count(names[i]) != 0 ? asked.at(names[i]) : Asked();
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

  // Until a run has found the two songs with covers missing from memory, and asked for them.
  bool seen = false;
  for (int run = 0; run < 10 && !seen; ++run) {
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
    const std::map<std::string, Asked> asked = askedFor(trace);
    for (const auto& [name, a] : asked) EXPECT_LE(a.pathOpens, 2u) << name;  // ask, read
    checkAskedAhead(names, asked);
    seen = asked.count(big) != 0 && asked.at(big).probedFromDisk && asked.count(longer) != 0 &&
           asked.at(longer).probedFromDisk;
  }
  EXPECT_TRUE(seen) << "in 10 runs, " << big << " and " << longer
                    << " were never both asked for from the disk";
}
