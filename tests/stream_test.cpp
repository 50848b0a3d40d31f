// The tool's own stream against TagLib's FileStream: the same bytes, positions and lengths at
// every edge, the same record for every input the library is given, and the limits that
// FileStream does not have.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tfilestream.h>

#include "File.h"
#include "ReadStream.h"
#include "Tag.h"
#include "Tuning.h"
#include "craft.h"
#include "fixtures.h"
#include "record.h"
#include "reference.h"
#include "run.h"

namespace fs = std::filesystem;
using Position = TagLib::IOStream::Position;

namespace {

constexpr long long GiB = 1LL << 30;

// Bytes that tell every offset from its neighbours.
char patternAt(long long offset) { return static_cast<char>((offset * 7 + offset / 251) % 253); }

void makePatternFile(const fs::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = patternAt(static_cast<long long>(i));
  touch(path, bytes);
}

// A sparse file of `size` bytes, holding the pattern only around `marks`.
void makeSparseFile(const fs::path& path, long long size, const std::vector<long long>& marks) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (long long mark : marks) {
    std::string bytes(64, '\0');
    for (int i = 0; i < 64; ++i) bytes[i] = patternAt(mark + i);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), mark), 64);
  }
  close(fd);
}

struct Step {
  enum { Seek, Read } kind;
  long long offset;    // for Seek
  Position from;       // for Seek
  std::size_t length;  // for Read
};
Step seek(long long offset, Position from = Position::Beginning) {
  return {Step::Seek, offset, from, 0};
}
Step read(std::size_t length) { return {Step::Read, 0, Position::Beginning, length}; }

// Takes the same steps on both streams and compares them after each one.
void expectSameWalk(const fs::path& path, const std::vector<Step>& steps) {
  TagLib::FileStream theirs(path.c_str(), true);
  ReadStream ours(path.c_str());
  ASSERT_TRUE(theirs.isOpen());
  ASSERT_TRUE(ours.isOpen());
  EXPECT_TRUE(ours.readOnly());
  EXPECT_STREQ(ours.name(), path.c_str());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    if (s.kind == Step::Seek) {
      theirs.seek(s.offset, s.from);
      ours.seek(s.offset, s.from);
    } else {
      const TagLib::ByteVector expected = theirs.readBlock(s.length);
      const TagLib::ByteVector got = ours.readBlock(s.length);
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected);
    }
    EXPECT_EQ(ours.tell(), theirs.tell());
    EXPECT_EQ(ours.length(), theirs.length());
  }
}

}  // namespace

TEST(ReadStream, MatchesFileStreamAtTheEdges) {
  TempFolder folder;
  const fs::path small = folder.path() / "small.bin";
  const long long size = 300000;  // several cache blocks, the last one short
  makePatternFile(small, size);
  const fs::path fetchEdge = folder.path() / "edge.bin";
  makePatternFile(fetchEdge, 180300);
  const fs::path big = folder.path() / "big.bin";
  const long long bigSize = 5 * GiB + 100;
  makeSparseFile(big, bigSize, {4 * GiB - 32, bigSize - 64});

  struct Walk {
    std::string what;
    const fs::path& file;
    std::vector<Step> steps;
  };
  const std::vector<Walk> walks = {
      {"reads within, across and beyond blocks",
       small,
       {read(100), read(65536), read(70000), seek(65530), read(12), seek(131000), read(2000),
        read(1), read(1024), read(1025)}},
      // Fetches start at 16 KiB and grow to 64 KiB: reads that straddle where one ends.
      {"reads across the ends of fetches",
       small,
       {seek(65535), read(2), seek(65534), read(2), seek(16383), read(2), seek(4095), read(2),
        seek(131071), read(3), seek(0), read(16384), read(49152), read(2), read(65536),
        read(65537)}},
      // The last read's fetch would reach past its buffer, were it not cut to it.
      {"a fetch as long as its buffer holds, near the end",
       fetchEdge,
       {read(16384), read(32868), read(65536), seek(-1024, Position::End), read(1024), seek(49252),
        read(65536)}},
      // Jumps that each read a few bytes make the next jump's fetch small: reads on past one,
      // and across its start, then fetch as usual.
      {"reads past and before a small fetch",
       small,
       {seek(20000),  read(8), seek(60000),  read(8),   seek(100000), read(8),
        seek(140000), read(8), seek(140600), read(8),   seek(180000), read(8),
        seek(200000), read(8), seek(220000), read(8),   seek(239990), read(20),
        seek(250000), read(8), seek(259000), read(3000)}},
      {"reads at and past the end",
       small,
       {seek(-10, Position::End), read(100), read(1), read(5000), seek(5, Position::End), read(10),
        seek(size), read(1), seek(size - 1), read(1024)}},
      {"seeks before the start are refused",
       small,
       {seek(100), seek(-200, Position::Current), read(4), seek(-1), read(4),
        seek(-(size + 1), Position::End), read(4), seek(-104, Position::Current), read(4)}},
      {"seeks from here and from the end",
       small,
       {seek(1000), seek(500, Position::Current), read(10), seek(-300, Position::End), read(10),
        seek(-20, Position::Current), read(30), seek(0, Position::End), read(10)}},
      {"requests longer than the file",
       small,
       {read(size + 5000), seek(0), read(static_cast<std::size_t>(size)), seek(10),
        read(static_cast<std::size_t>(size)), read(0)}},
      {"a file over 4 GiB",
       big,
       {seek(4 * GiB - 32), read(64), seek(-3, Position::End), read(1024), seek(bigSize - 64),
        read(64), seek(2 * GiB, Position::Current), read(8)}},
      // FileStream cuts a request to what a ByteVector holds, modulo 4 GiB.
      {"a read of more than 4 GiB", big, {read(static_cast<std::size_t>(4 * GiB + 10))}},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.what);
    expectSameWalk(w.file, w.steps);
  }
}

TEST(ReadStream, NeverWrites) {
  TempFolder folder;
  const fs::path path = folder.path() / "song.mp3";
  fs::copy_file(fixturePath("accents.mp3"), path);
  const std::string before = readFile(path);
  {
    ReadStream stream(path.c_str());
    ASSERT_TRUE(stream.isOpen());
    stream.writeBlock(TagLib::ByteVector("xxxx"));
    stream.insert(TagLib::ByteVector("yyyy"), 10, 0);
    stream.removeBlock(0, 100);
    stream.truncate(10);
    EXPECT_EQ(stream.length(), static_cast<long long>(before.size()));
  }
  EXPECT_EQ(readFile(path), before);
}

TEST(ReadStream, ReadsNoMoreThanTheLimits) {
  TempFolder folder;
  const fs::path path = folder.path() / "huge.mp3";
  const long long size = ReadStream::readLimit + (16 << 20);
  makeSparseFile(path, size, {1000, size - 1000});

  // Reads of all sizes count against the first limit, short ones (the library's searches)
  // also against the second.
  struct Case {
    std::string what;
    std::size_t step;
    long long limit;
  };
  const std::vector<Case> cases = {
      {"one long read", static_cast<std::size_t>(size), ReadStream::readLimit},
      {"1 MiB at a time", 1 << 20, ReadStream::readLimit},
      {"16 KiB at a time", 16 << 10, ReadStream::scanLimit},
      // Not a search's 1 KiB, which steps through zeros free (StepsThroughZerosAtNoCost).
      {"1000 bytes at a time", 1000, ReadStream::scanLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadStream stream(path.c_str());
    ASSERT_TRUE(stream.isOpen());
    long long total = 0;
    for (std::size_t n; (n = stream.readBlock(c.step).size()) != 0;) total += n;
    EXPECT_EQ(total, c.limit);
    EXPECT_EQ(stream.bytesRead(), c.limit);
    // The read cut short moved the position by what it gave.
    EXPECT_EQ(stream.tell(), c.limit);
    // From then on the file reads as ended, even where it was read: a parse that failed there
    // gets no further by reading it again.
    for (long long at : {1000LL, c.limit - 10, size - 1000}) {
      stream.seek(at);
      EXPECT_EQ(stream.readBlock(100).size(), 0u) << "at " << at;
      EXPECT_EQ(stream.tell(), at);
    }
    EXPECT_EQ(stream.bytesRead(), c.limit);
  }
}

// The library's searches, 1 KiB at a time from the end backwards or from a point forwards, go
// through zeros of any length: once a run of steps has given 64 KiB of zeros in full, each
// step of zeros gives one zero byte and moves the position by the whole step, and none of them
// counts against the limits; where the file holds data again, the steps give it whole.
TEST(ReadStream, StepsThroughZerosAtNoCost) {
  TempFolder folder;
  const fs::path holed = folder.path() / "holed.mp3";
  const long long size = ReadStream::readLimit * 3 + 300;  // steps straddle the fetches
  const long long mark = 4 << 20;                          // data, then zeros
  makeSparseFile(holed, size, {mark - 64, 2048});
  const fs::path written = folder.path() / "written.mp3";
  const long long writtenSize = (4 << 20) + 300;
  touch(written, std::string(writtenSize, '\0'));

  constexpr long long step = 1024;
  constexpr long long inFull = 64;  // steps of zeros given in full, at each run's start
  for (const bool forwards : {false, true}) {
    for (const auto& [path, length] : {std::pair{holed, size}, std::pair{written, writtenSize}}) {
      SCOPED_TRACE(path.filename().string() + (forwards ? " forwards" : " backwards"));
      ReadStream stream(path.c_str());
      ASSERT_TRUE(stream.isOpen());
      long long whole = 0;  // steps given in full
      // Forwards as File::find does it: no seek between the steps.
      const long long first = forwards ? 300 : length - step;
      stream.seek(first);
      for (long long at = first; forwards ? at + step <= length : at >= 0;
           at += forwards ? step : -step) {
        if (!forwards) stream.seek(at);
        const TagLib::ByteVector got = stream.readBlock(step);
        ASSERT_EQ(stream.tell(), at + step);
        ASSERT_TRUE(got.size() == step || got.size() == 1) << "at " << at;
        if (got.size() == 1) {
          ASSERT_EQ(got[0], '\0') << "at " << at;
          continue;
        }
        ++whole;
        for (int i = 0; i < step; ++i) {
          const long long offset = at + i;
          const bool marked = path == holed && ((offset >= mark - 64 && offset < mark) ||
                                                (offset >= 2048 && offset < 2048 + 64));
          ASSERT_EQ(got[i], marked ? patternAt(offset) : '\0') << "at " << offset;
        }
      }
      // Each run of zeros starts in full; around each mark, the step that holds it and the
      // next are whole too.
      EXPECT_LE(whole, path == holed ? 3 * inFull + 6 : inFull + 1);
      EXPECT_GE(whole, path == holed ? 2 * inFull : inFull);
      EXPECT_EQ(stream.bytesRead(), whole * step);
      // A hole needs no read; zeros written out are read once.
      EXPECT_LE(stream.bytesFetched(), path == holed ? 1 << 20 : writtenSize);
    }
  }
}

// What a step gives it takes from the bytes it covers, all of them: a byte that is not zero
// anywhere in a step, on either side of where two fetches meet or where a hole ends, makes the
// step whole, as FileStream gives it.
TEST(ReadStream, AStepOverAnyByteThatIsNotZeroIsWhole) {
  TempFolder folder;
  const fs::path path = folder.path() / "search.mp3";
  constexpr long long step = 1024;
  constexpr long long size = 512 << 10;
  constexpr long long from = 1000;  // as after a tag: the steps straddle every page's start
  // Past the steps given in full: each page's first byte (where fetches meet, and where a hole
  // ends), and the last and first bytes of steps.
  std::vector<long long> planted;
  for (long long page = 80 << 10; page < size - (64 << 10); page += 4096) planted.push_back(page);
  for (long long n = 80; n < 90; ++n) {
    planted.push_back(from + n * step + step - 1);
    planted.push_back(from + n * step);
  }
  for (const bool holes : {false, true}) {
    for (const bool forwards : {false, true}) {
      for (const long long at : planted) {
        SCOPED_TRACE(std::string(holes ? "holed" : "written") +
                     (forwards ? " forwards" : " backwards") + ", a byte at " + std::to_string(at));
        if (holes) {
          const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(ftruncate(fd, size), 0);
          ASSERT_EQ(pwrite(fd, "\xff", 1, at), 1);
          close(fd);
        } else {
          std::string bytes(size, '\0');
          bytes[at] = '\xff';
          touch(path, bytes);
        }
        TagLib::FileStream theirs(path.c_str(), true);
        ReadStream ours(path.c_str());
        ASSERT_TRUE(ours.isOpen());
        theirs.seek(from);
        ours.seek(from);
        const long long last = from + (size - from) / step * step - step;
        bool sawIt = false;
        for (long long s = forwards ? from : last; forwards ? s + step <= size : s >= from;
             s += forwards ? step : -step) {
          if (!forwards) {
            theirs.seek(s);
            ours.seek(s);
          }
          const TagLib::ByteVector expected = theirs.readBlock(step);
          const TagLib::ByteVector got = ours.readBlock(step);
          ASSERT_EQ(ours.tell(), theirs.tell());
          if (at >= s && at < s + step) {
            ASSERT_TRUE(got == expected)
                << "the step at " << s << " gave " << got.size() << " bytes";
            sawIt = true;
          } else {
            ASSERT_TRUE(got == expected || got == TagLib::ByteVector(1, '\0')) << "at " << s;
          }
        }
        ASSERT_TRUE(sawIt);
      }
    }
  }
}

// The fetch policy's rules are rows of tests/planner_test.cpp; here, the stream that follows
// it on real songs TagLib reads, each read as through FileStream and each byte fetched about
// once: a cut download whose 16 MiB of written zeros TagLib walks through from the end (and
// ahead of it a little more than it reads), and an Opus song whose cover's pages TagLib walks
// three times, held whole once it has taken a few fetches.
TEST(ReadStream, FetchesLittleMoreThanItIsAskedFor) {
  TempFolder folder;
  const fs::path cut = folder.path() / "cut.mp3";
  {
    std::string bytes = readFile(fixturePath("untagged.mp3"));
    bytes.resize(16 << 20, '\0');  // a cut download, its zeros written out
    touch(cut, bytes);
  }
  const fs::path cover = folder.path() / "cover.png";
  const fs::path tone = folder.path() / "tone.wav";
  const fs::path opus = folder.path() / "cover.opus";
  const fs::path log = folder.path() / "tools.log";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                 "-i", "nullsrc=s=480x480,geq=random(1)*255:random(2)*255:128",
                                 "-frames:v", "1", cover.string()},
        std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                 "-i", "sine=f=440:d=3", tone.string()},
        std::vector<std::string>{"opusenc", "--quiet", "--artist", "Ensemble Café", "--picture",
                                 "3||||" + cover.string(), tone.string(), opus.string()}}) {
    const Outcome r = run(argv, Stdout::to(log.string()));
    ASSERT_EQ(r.status, 0) << readFile(log) << r.err;
  }
  ASSERT_GT(fs::file_size(opus), 300000u) << "a cover's pages";
  ASSERT_LE(static_cast<off_t>(fs::file_size(opus)), tuning::holdWhole);

  for (const fs::path& path : {cut, opus}) {
    SCOPED_TRACE(path.filename().string());
    ReadStream stream(path.c_str());
    ASSERT_TRUE(stream.isOpen());
    const Metadata m = recordThrough(stream, path.string());
    EXPECT_TRUE(sameRecord(m, throughFileStream(path.string())));
    EXPECT_NE(m.samplerate, 0u);
    ASSERT_GT(stream.bytesAsked(), 0);
    EXPECT_LE(stream.bytesFetched(), static_cast<long long>(fs::file_size(path)) + (64 << 10))
        << stream.bytesAsked() << " asked";
    if (path == cut) {
      EXPECT_LE(static_cast<double>(stream.bytesFetched()),
                1.2 * static_cast<double>(stream.bytesAsked()) + (64 << 10))
          << stream.bytesFetched() << " fetched for " << stream.bytesAsked() << " asked";
    }
  }
}

// A fragmented M4A, as DASH and streaming recorders write it (2 s fragments of 256 kb/s AAC):
// TagLib reads a few header bytes in each fragment, 64 KB apart, each in a fetch of its own.
// After the first few, such a fetch is about what those headers span (under 1 KiB), not the
// 16 KiB a song's head or tail gets; and the file reads as through FileStream.
TEST(ReadStream, FetchesLittleForTheHeadersOfFragments) {
  TempFolder folder;
  const fs::path part = folder.path() / "part.m4a";
  const fs::path path = folder.path() / "fragments.m4a";
  const fs::path log = folder.path() / "ffmpeg.log";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                 "-i", "anoisesrc=c=pink:r=44100:a=0.3:seed=18:d=10", "-ac", "2",
                                 "-c:a", "aac", "-b:a", "256k", part.string()},
        fragmentingRemux(part.string(), 18,
                         {"-metadata", "artist=Ensemble Café", "-metadata", "title=Fragments",
                          path.string()})}) {
    const Outcome r = run(argv, Stdout::to(log.string()));
    ASSERT_EQ(r.status, 0) << readFile(log) << r.err;
  }
  const std::string bytes = readFile(path);
  long long fragments = 0;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {  // the top-level atoms
    const auto size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) << 24 |
                                               static_cast<unsigned char>(bytes[at + 1]) << 16 |
                                               static_cast<unsigned char>(bytes[at + 2]) << 8 |
                                               static_cast<unsigned char>(bytes[at + 3]));
    if (size < 8) break;
    fragments += bytes.compare(at + 4, 4, "moof") == 0;
    at += size;
  }
  ASSERT_GE(fragments, 80);

  ReadStream stream(path.c_str());
  ASSERT_TRUE(stream.isOpen());
  const Metadata m = recordThrough(stream, path.string());
  EXPECT_TRUE(sameRecord(m, throughFileStream(path.string())));
  EXPECT_EQ(m.artist.to8Bit(true), "Ensemble Café");
  // The head, the tail and the first fragments get 16 KiB each; then 1 KiB a fragment at most
  // (16 KiB each would be about 12 times as much).
  EXPECT_LE(stream.bytesFetched(),
            1.2 * static_cast<double>(stream.bytesAsked()) + (128 << 10) + fragments * 1024)
      << stream.bytesFetched() << " fetched for " << stream.bytesAsked() << " asked, " << fragments
      << " fragments";
}

// Where a part read after small fetches runs on (a fragment with a longer header, a walk), or
// starts just before one, it reads as through FileStream, and so do the reads after it (what
// each fetches is a row of tests/planner_test.cpp).
TEST(ReadStream, ReadsRightOnFromAndBeforeASmallFetch) {
  TempFolder folder;
  const fs::path path = folder.path() / "fragments.m4a";
  makePatternFile(path, 1 << 20);
  for (long long on : {600LL, -100LL}) {  // on past the small fetch, and across its start
    SCOPED_TRACE("read on " + std::to_string(on));
    std::vector<Step> steps;
    for (long long at = 64 << 10; at < 400 << 10; at += 64 << 10) {  // headers
      steps.push_back(seek(at));
      steps.push_back(read(8));
    }
    const long long at = (400 << 10) + on;
    for (long long next : {400LL << 10, at, at + (on > 0 ? 4000 : -3000)}) {
      steps.push_back(seek(next));
      steps.push_back(read(8));
    }
    expectSameWalk(path, steps);
  }
}

// What counts against the limits is each byte given once: reads that start before, end after
// or join parts given earlier count only their new bytes, against a plain model of the file.
TEST(ReadStream, CountsEachByteOnceWhereverReadsOverlap) {
  TempFolder folder;
  const fs::path path = folder.path() / "overlaps.flac";
  const long long size = 1 << 20;
  makePatternFile(path, static_cast<std::size_t>(size));
  ReadStream stream(path.c_str());
  ASSERT_TRUE(stream.isOpen());
  std::vector<bool> given(static_cast<std::size_t>(size));
  long long counted = 0;
  auto readAt = [&](long long at, std::size_t length) {
    stream.seek(at);
    const TagLib::ByteVector got = stream.readBlock(length);
    const long long end = std::min<long long>(size, at + static_cast<long long>(length));
    ASSERT_EQ(static_cast<long long>(got.size()), end - at);
    for (long long i = at; i < end; ++i) {
      if (!given[i]) ++counted;
      given[i] = true;
      ASSERT_EQ(got[static_cast<unsigned>(i - at)], patternAt(i)) << "at " << i;
    }
    ASSERT_EQ(stream.bytesRead(), counted) << length << " at " << at;
  };
  // Parts apart, then reads over several of them at once, from before the first to after the
  // last, and within what they then make.
  readAt(1000, 100);
  readAt(3000, 100);
  readAt(5000, 100);
  readAt(900, 5000);
  readAt(950, 4000);
  readAt(20000, 10);
  readAt(19990, 30);
  readAt(10, 200000);
  // Then a seeded walk of reads of every size over a part of the file.
  unsigned long long seed = 18;
  auto next = [&seed](unsigned long long n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  for (int i = 0; i < 1500 && !::testing::Test::HasFatalFailure(); ++i) {
    const long long at = static_cast<long long>(next(400000)) + 200000;
    const std::size_t length = next(4) == 0 ? 70000 + next(200000) : 1 + next(3000);
    readAt(at, length);
  }
}

// Reading the same part again does not count against the limits: TagLib reads a long Ogg
// packet three times over, and a file smaller than them is always read whole.
TEST(ReadStream, ReadingAgainCostsNothing) {
  TempFolder folder;
  const fs::path path = folder.path() / "long-packet.ogg";
  const long long size = ReadStream::scanLimit / 2;
  makeSparseFile(path, size, {size - 64});
  ReadStream stream(path.c_str());
  ASSERT_TRUE(stream.isOpen());
  for (int pass = 0; pass < 5; ++pass) {
    stream.seek(0);
    std::size_t total = 0;
    for (std::size_t n; (n = stream.readBlock(4000).size()) != 0;) total += n;
    EXPECT_EQ(total, static_cast<std::size_t>(size)) << "pass " << pass;
  }
  EXPECT_EQ(stream.bytesRead(), size);
}

// The limit counts the bytes the library asks for, not what the cache fetches around them: a
// walk that reads a few header bytes in each of many parts of a large file (a fragmented MP4)
// reads them all, and a long read at the end counts only what the file holds.
TEST(ReadStream, CountsTheBytesAskedForOnce) {
  TempFolder folder;
  const fs::path path = folder.path() / "fragments.m4a";
  const long long size = 4 * GiB;
  std::vector<long long> marks;
  for (long long at = 0; at + 64 < size; at += 1 << 20) marks.push_back(at);
  makeSparseFile(path, size, marks);

  ReadStream stream(path.c_str());
  ASSERT_TRUE(stream.isOpen());
  for (long long at : marks) {
    stream.seek(at);
    const TagLib::ByteVector header = stream.readBlock(8);
    ASSERT_EQ(header.size(), 8u) << "at " << at;
    ASSERT_EQ(header[7], patternAt(at + 7));
    stream.seek(at + 4);  // read again, in part
    ASSERT_EQ(stream.readBlock(8).size(), 8u);
  }
  EXPECT_EQ(stream.bytesRead(), static_cast<long long>(marks.size()) * 12);

  const long long before = stream.bytesRead();
  stream.seek(size - 100);
  EXPECT_EQ(stream.readBlock(1 << 20).size(), 100u);
  EXPECT_EQ(stream.tell(), size);
  EXPECT_EQ(stream.bytesRead(), before + 100);
}

// TagLib tries a file its name's reader rejects again by content; one that ran into a limit
// ends there, so the second try reads nothing and the file is read once.
TEST(ReadStream, AFileCutByTheLimitsIsReadOnce) {
  TempFolder folder;
  const std::string path = folder.text() + "/forty-pictures.flac";
  craft::writeFlacPictures(path, 40);  // 640 MiB of pictures
  ReadStream stream(path.c_str());
  ASSERT_TRUE(stream.isOpen());
  const TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
  EXPECT_TRUE(ref.isNull());
  EXPECT_EQ(stream.bytesRead(), ReadStream::readLimit);
  EXPECT_LT(stream.bytesAsked(), ReadStream::readLimit + (17 << 20));
}

// A folder of songs costs the memory of one: the buffers of a stream serve the next.
TEST(ReadStream, KeepsItsBuffersForTheNextFile) {
  TempFolder folder;
  const fs::path path = folder.path() / "song.flac";
  makePatternFile(path, 1 << 20);
  auto walk = [&path] {  // the head and the tail, as the library reads a song
    ReadStream stream(path.c_str());
    stream.readBlock(100);
    stream.seek(-100, Position::End);
    stream.readBlock(100);
  };
  auto held = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
  };
  for (int i = 0; i < 10; ++i) walk();
  const long long before = held();
  for (int i = 0; i < 1000; ++i) walk();
  EXPECT_LT(held() - before, 4 << 20);  // 256 MiB were each file to take buffers of its own

  // And what one file's stream held stays held when it ends, for the next: its two buffers
  // (head and tail, 128 KiB each) are not freed.
  long long whileOpen = 0;
  {
    ReadStream stream(path.c_str());
    stream.readBlock(100);
    stream.seek(-100, Position::End);
    stream.readBlock(100);
    whileOpen = held();
  }
  EXPECT_GT(held(), whileOpen - (64 << 10));
}

TEST(ReadStream, FileCutWhileBeingReadGivesOnlyWhatIsLeft) {
  TempFolder folder;
  const fs::path path = folder.path() / "cut.flac";
  makePatternFile(path, 300000);
  ReadStream stream(path.c_str());
  ASSERT_TRUE(stream.isOpen());
  EXPECT_EQ(stream.readBlock(100).size(), 100u);
  fs::resize_file(path, 100000);

  stream.seek(200000);
  EXPECT_EQ(stream.readBlock(1000).size(), 0u);
  stream.seek(90000);
  const TagLib::ByteVector tail = stream.readBlock(20000);
  ASSERT_EQ(tail.size(), 10000u);
  EXPECT_EQ(stream.tell(), 100000);
  for (unsigned i = 0; i < tail.size(); ++i)
    ASSERT_EQ(tail[i], patternAt(90000 + i)) << "at " << 90000 + i;
  stream.seek(50000);
  EXPECT_EQ(stream.readBlock(200000).size(), 50000u);
}

// The check and the open are two steps; whatever is put at the name between them is refused,
// and a pipe put there does not block the open.
TEST(ReadStream, OpensOnlyTheRegularFileThatWasChecked) {
  TempFolder folder;
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> replace;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"the same file", [](const fs::path&) {}, true},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
      {"another file", [](const fs::path& p) { touch(p, "another"); }, false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
      {"nothing", [](const fs::path&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = folder.path() / "song.mp3";
    fs::copy_file(fixturePath("accents.mp3"), path);
    struct stat checked;
    ASSERT_EQ(stat(path.c_str(), &checked), 0);
    // A second name keeps the inode in use, so nothing new can take its number.
    fs::create_hard_link(path, folder.path() / "kept");
    if (c.what != "the same file") fs::remove(path);
    c.replace(path);
    const ReadStream stream(path.c_str(), checked);
    EXPECT_EQ(stream.isOpen(), c.opens);
    fs::remove_all(path);
    fs::remove(folder.path() / "kept");
  }
}

// A name that keeps changing between a song and a link to a pipe: however the two fall, the
// pipe is never opened. A writer waiting at the pipe wakes only when a reader opens it, so it
// counts every open that reached the pipe, refused afterwards or not.
TEST(ReadStream, NeverOpensWhatIsSwappedInAtTheName) {
  TempFolder folder;
  const fs::path pipe = folder.path() / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const fs::path name = folder.path() / "song.mp3";
  const fs::path other = folder.path() / "other";
  fs::copy_file(fixturePath("accents.mp3"), name);
  fs::create_symlink(pipe, other);

  std::atomic<bool> stop{false};
  std::atomic<int> reached{0};
  std::thread writer([&] {
    for (;;) {
      const int fd = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
      if (fd >= 0) close(fd);
      if (stop) return;
      ++reached;
    }
  });
  std::thread swapper([&] {
    while (!stop) renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  int songs = 0;
  int tries = 0;
  for (; tries < 20000; ++tries) songs += ReadStream(name.c_str()).isOpen();
  stop = true;
  swapper.join();
  const int release = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  close(release);
  EXPECT_EQ(reached, 0) << "of " << tries << " opens";
  EXPECT_GT(songs, 0);  // the race was run: the song was there now and then
}

namespace {

std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
  return files;
}

}  // namespace

// Every input the tests know, whole and damaged, under every name the fuzzer gives it: the
// report's record through our stream is the one FileStream gives.
TEST(ReadStream, GivesTheRecordFileStreamGives) {
  std::vector<std::pair<std::string, std::string>> inputs;  // what, bytes
  for (const fs::path& p : filesIn(FIXTURE_AUDIO)) {
    const std::string bytes = readFile(p);
    inputs.push_back({p.filename().string(), bytes});
    for (std::size_t cut : {std::size_t{16}, std::size_t{600}, bytes.size() / 2})
      inputs.push_back(
          {"cut " + std::to_string(cut) + " " + p.filename().string(), bytes.substr(0, cut)});
  }
#ifndef TAGREPORT_SANITIZE
  // Under the sanitizers the corpus takes far too long here; its replay through the fuzzer
  // runs it through the same stream under them.
  for (const fs::path& p : filesIn(FUZZ_CORPUS)) inputs.push_back({p.string(), readFile(p)});
#endif
  for (const fs::path& p : filesIn(TAGLIB_FAULTS)) inputs.push_back({p.string(), readFile(p)});
  inputs.push_back({"empty", ""});

  TempFolder folder;
  for (const auto& [what, bytes] : inputs) {
    SCOPED_TRACE(what);
    for (const char* type : {"mp3", "flac", "ogg", "opus", "m4a", "wav", "mka"}) {
      SCOPED_TRACE(type);
      const std::string path = folder.text() + "/input." + type;
      touch(path, bytes);
      Tag tag;
      tag.readTag(path.c_str());
      EXPECT_TRUE(sameRecord(tag.getMetadata(), throughFileStream(path)));
      fs::remove(path);
    }
  }
}

TEST(ReadStream, TellsWhetherTheFileHadToComeFromTheDisk) {
  TempFolder folder(BUILD_TREE);
  const fs::path path = folder.path() / "song.flac";
  makePatternFile(path, 300000);
  {
    ReadStream hot(path.c_str());
    EXPECT_EQ(hot.readBlock(10).size(), 10u);
    EXPECT_FALSE(hot.waitedForDisk());
  }
  if (!evict(path)) GTEST_SKIP() << "the build tree's file system keeps files in memory";
  // On a busy machine something else may bring a page back between its eviction and the read
  // (the kernel's read-ahead for another reader, a scan of the build tree): then the stream
  // rightly finds it in memory, and the file is evicted again. So may the disk's own answer,
  // on a virtual disk served from the host's memory: the stream's no-wait read starts the read
  // itself, and a thread held up just after that finds it done (seen ten times in a row on a
  // loaded host). It cannot come back every time.
  bool waited = false;
  for (int attempt = 0; attempt < 200 && !waited; ++attempt) {
    ASSERT_TRUE(evict(path));
    ReadStream cold(path.c_str());
    EXPECT_EQ(cold.readBlock(10).size(), 10u);
    waited = cold.waitedForDisk();
  }
  EXPECT_TRUE(waited) << "the file never came from the disk";

  // Asked for ahead, the head comes into memory without anyone reading it; asked again, the
  // file says there is no need.
  bool asked = false;
  for (int attempt = 0; attempt < 200 && !asked; ++attempt) {
    ASSERT_TRUE(evict(path));
    asked = !ReadStream(path.c_str()).prefetch();
  }
  EXPECT_TRUE(asked) << "the file was always in memory already";
  for (int i = 0; i < 500 && !firstPageInMemory(path); ++i) usleep(10000);
  EXPECT_TRUE(firstPageInMemory(path));
  EXPECT_TRUE(ReadStream(path.c_str()).prefetch());
}
