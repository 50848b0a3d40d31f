// The fetch policy as a table: for a file of a given size and the library's reads in order,
// the fetches and the kernel hints the planner gives. No file is read: these are the
// planner's own decisions, which no report shows (docs/read-path.md names the rules).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FetchPlanner.h"
#include "Tuning.h"

namespace {

constexpr off_t KiB = 1024;
constexpr off_t MiB = 1024 * KiB;

struct Read {
  off_t offset;
  std::size_t length;
};
struct Range {
  off_t start;
  off_t end;
  bool operator==(const Range& o) const { return start == o.start && end == o.end; }
};

std::string shown(const std::vector<Range>& ranges) {
  std::ostringstream out;
  for (const Range& r : ranges) {
    out << "[" << r.start / KiB << "K";
    if (r.start % KiB != 0) out << "+" << r.start % KiB;
    out << ", " << r.end / KiB << "K";
    if (r.end % KiB != 0) out << "+" << r.end % KiB;
    out << ") ";
  }
  return out.str();
}

struct Planned {
  std::vector<Range> fetches;
  std::vector<Range> hints;
  off_t fetched = 0;
  off_t asked = 0;
};

// The reads as the stream makes them: each counts as asked; a short one goes through the
// extents, on in the one that holds where the last ended; a long one is fetched as it is,
// unless the whole file is held. A fetch gets what the file holds of it: `holds` bytes.
Planned plan(off_t size, off_t holds, const std::vector<Read>& reads) {
  FetchPlanner planner(size);
  Planned p;
  for (const Read& r : reads) {
    const off_t end = std::min(size, r.offset + static_cast<off_t>(r.length));
    if (end <= r.offset) continue;
    p.asked += end - r.offset;
    if (end - r.offset > static_cast<off_t>(tuning::largestFetch)) {
      if (!planner.holdsWhole(r.offset, static_cast<std::size_t>(end - r.offset)))
        p.fetches.push_back({r.offset, end});
      continue;
    }
    for (off_t at = r.offset; at < end;) {
      const Fetch f = planner.plan(at, static_cast<std::size_t>(end - at), p.asked);
      if (f.end > f.start) {
        EXPECT_LE(f.start, at) << "a fetch holds its read's first byte";
        EXPECT_GT(f.end, at);
        EXPECT_LE(f.end - f.start, f.slot == FetchPlanner::wholeSlot
                                       ? tuning::holdWhole
                                       : static_cast<off_t>(2 * tuning::largestFetch))
            << "a fetch fits its buffer";
        const off_t got = std::max<off_t>(0, std::min(f.end, holds) - f.start);
        planner.fetched(f, static_cast<std::size_t>(got));
        p.fetches.push_back({f.start, f.end});
        p.fetched += got;
      }
      if (f.hintEnd > f.hintStart) p.hints.push_back({f.hintStart, f.hintEnd});
      const off_t from = planner.heldFrom(f.slot);
      const off_t stop = from + static_cast<off_t>(planner.heldSize(f.slot));
      if (at < from || at >= stop) {
        if (at < holds) ADD_FAILURE() << "the extent given does not hold " << at;
        break;
      }
      at = std::min(end, stop);
    }
  }
  return p;
}

// `count` reads of `length` bytes, `stride` apart, from `from` (backwards when negative).
std::vector<Read> walk(off_t from, off_t stride, int count, std::size_t length) {
  std::vector<Read> reads;
  for (int i = 0; i < count; ++i) reads.push_back({from + i * stride, length});
  return reads;
}

std::vector<Read> joined(std::vector<std::vector<Read>> parts) {
  std::vector<Read> all;
  for (const std::vector<Read>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// An Ogg stream of 64 KiB pages, as a cover's comment packet makes them: TagLib reads the first
// header at the head, then walks from page header to page header, 27 bytes each.
constexpr off_t oggSize = 1000000;
std::vector<Read> oggHeaders() {
  std::vector<Read> reads = {{0, 1024}};
  for (off_t at = 65365; at < oggSize - 65307; at += 65307) reads.push_back({at, 27});
  return reads;
}
// What it fetches: a jump's fetch at the head and at the first page, which wasted them, then
// small ones of what the head's read used; then the whole file, or small ones to the end.
std::vector<Range> oggFetches(bool whole) {
  std::vector<Range> fetches = {{0, 16 * KiB}, {61440, 61440 + 16 * KiB}};
  for (off_t at = 65365 + 65307; at < oggSize - 65307; at += 65307) {
    if (whole && fetches.size() == tuning::fetchesBeforeWhole) {
      fetches.push_back({0, oggSize});
      break;
    }
    fetches.push_back({at, at + 1024});
  }
  return fetches;
}

struct Row {
  const char* rule;
  off_t size;
  std::vector<Read> reads;
  std::vector<Range> fetches;  // exactly these, in order; unless `bounded`
  std::vector<Range> hints;    // always exactly these
  // For a long walk: at most this many bytes fetched beyond the file's size, and this many
  // fetches.
  bool bounded = false;
  off_t mostOver = 0;
  std::size_t mostFetches = 0;
  off_t holds = 0;  // what the file really holds, when it was cut short: fewer than `size`
};

// Headers of a fragmented MP4's fragments (8 bytes, 64 KiB apart), in cycles of three, each
// third one read again just before it: the read that tells a small fetch was too small.
std::vector<Read> fragmentCycles(int cycles) {
  std::vector<Read> reads;
  for (int c = 0; c < cycles; ++c) {
    const off_t base = 64 * KiB + c * 256 * KiB;
    reads.push_back({base, 8});
    reads.push_back({base + 64 * KiB, 8});
    reads.push_back({base + 128 * KiB, 8});
    reads.push_back({base + 128 * KiB - 100, 8});
  }
  return reads;
}
std::vector<Range> fragmentCycleFetches(int cycles, int smallOnes) {
  std::vector<Range> fetches;
  for (int c = 0; c < cycles; ++c) {
    const off_t base = 64 * KiB + c * 256 * KiB;
    const off_t third = base + 128 * KiB;
    fetches.push_back({base, base + 16 * KiB});
    fetches.push_back({base + 64 * KiB, base + 80 * KiB});
    if (c < smallOnes) {
      fetches.push_back({third, third + 64});
      fetches.push_back({third - 16 * KiB, third});  // as a jump's: the window starts again
    } else {
      fetches.push_back({third, third + 16 * KiB});
      fetches.push_back({third - 32 * KiB, third});  // a read back from it: doubled
    }
  }
  return fetches;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"a jump fetches firstFetch, from its page", MiB, {{100, 10}}, {{0, 16 * KiB}}, {}},
      {"a small song comes in one fetch", 20000, {{0, 10}, {19990, 10}}, {{0, 20000}}, {}},
      {"near the end a fetch ends at the end, and reaches back",
       MiB,
       {{0, 10}, {MiB - 128, 128}},
       {{0, 16 * KiB}, {MiB - 16 * KiB, MiB}},
       {}},
      {"reading on from a fetch's end doubles, up to largestFetch",
       MiB,
       walk(0, KiB, 200, 1024),
       {{0, 16 * KiB},
        {16 * KiB, 48 * KiB},
        {48 * KiB, 112 * KiB},
        {112 * KiB, 176 * KiB},
        {176 * KiB, 240 * KiB}},
       {}},
      {"a read across a fetch's end reads on",
       MiB,
       {{0, 10}, {16 * KiB - 10, 20}},
       {{0, 16 * KiB}, {16 * KiB, 48 * KiB}},
       {}},
      {"reading back from a fetch's start doubles; at largestFetch, 4 MiB below are asked for",
       8 * MiB,
       walk(8 * MiB - KiB, -KiB, 300, 1024),
       {{8 * MiB - 16 * KiB, 8 * MiB},
        {8 * MiB - 48 * KiB, 8 * MiB - 16 * KiB},
        {8 * MiB - 112 * KiB, 8 * MiB - 48 * KiB},
        {8 * MiB - 176 * KiB, 8 * MiB - 112 * KiB},
        {8 * MiB - 240 * KiB, 8 * MiB - 176 * KiB},
        {8 * MiB - 304 * KiB, 8 * MiB - 240 * KiB}},
       {{4 * MiB - 112 * KiB, 8 * MiB - 112 * KiB}}},
      {"a walk back asks again once it is 2 MiB from what it asked for, and never below 0",
       8 * MiB,
       walk(8 * MiB - KiB, -KiB, 8192, 1024),
       {},
       {{4 * MiB - 112 * KiB, 8 * MiB - 112 * KiB}, {0, 4 * MiB - 112 * KiB}},
       true,
       64 * KiB,
       8 * MiB / (64 * KiB) + 4},
      {"a walk forwards fetches each byte once, in largestFetch steps",
       8 * MiB,
       walk(0, KiB, 8192, 1024),
       {},
       {},
       true,
       64 * KiB,
       8 * MiB / (64 * KiB) + 4},
      {"a walk back that skips bytes fetches them once too",
       8 * MiB,
       walk(8 * MiB - KiB, -1536, 5461, 1024),
       {},
       {{4 * MiB - 112 * KiB, 8 * MiB - 112 * KiB}, {0, 4 * MiB - 112 * KiB}},
       true,
       64 * KiB,
       8 * MiB / (64 * KiB) + 4},
      {"a jump after reading on fetches firstFetch again",
       MiB,
       {{100 * KiB, 10}, {116 * KiB, 10}, {500 * KiB, 10}},
       {{100 * KiB, 116 * KiB}, {116 * KiB, 148 * KiB}, {500 * KiB, 516 * KiB}},
       {}},
      {"the least recently used extent is the one replaced",
       MiB,
       {{0, 5000},  // each used much: no small fetches
        {200 * KiB, 5000},
        {400 * KiB, 5000},
        {600 * KiB, 5000},
        {0, 8},
        {800 * KiB, 5000},
        {200 * KiB, 5000},
        {0, 8}},
       {{0, 16 * KiB},
        {200 * KiB, 216 * KiB},
        {400 * KiB, 416 * KiB},
        {600 * KiB, 616 * KiB},
        {800 * KiB, 816 * KiB},
        {200 * KiB, 216 * KiB}},
       {}},
      {"after two wasted jumps in a row, a jump fetches only what they used",
       MiB,
       walk(64 * KiB, 64 * KiB, 6, 8),
       {{64 * KiB, 80 * KiB},
        {128 * KiB, 144 * KiB},
        {192 * KiB, 192 * KiB + 64},
        {256 * KiB, 256 * KiB + 64},
        {320 * KiB, 320 * KiB + 64},
        {384 * KiB, 384 * KiB + 64}},
       {}},
      {"a jump that used more than smallUse of its fetch was not wasted",
       MiB,
       {{64 * KiB, 8}, {64 * KiB + 4090, 8}, {128 * KiB, 8}, {192 * KiB, 8}, {256 * KiB, 8}},
       {{64 * KiB, 80 * KiB},
        {128 * KiB, 144 * KiB},
        {192 * KiB, 208 * KiB},
        {256 * KiB, 256 * KiB + 64}},
       {}},
      {"a jump that was not wasted starts the count of wasted ones again",
       MiB,
       {{64 * KiB, 8}, {128 * KiB, 8}, {128 * KiB + 4090, 8}, {192 * KiB, 8}, {256 * KiB, 8}},
       {{64 * KiB, 80 * KiB},
        {128 * KiB, 144 * KiB},
        {192 * KiB, 208 * KiB},
        {256 * KiB, 272 * KiB}},
       {}},
      {"a jump's reach is the furthest its reads went",
       MiB,
       {{64 * KiB, 8}, {64 * KiB + 4090, 8}, {64 * KiB + 100, 8}, {128 * KiB, 8}, {192 * KiB, 8}},
       {{64 * KiB, 80 * KiB}, {128 * KiB, 144 * KiB}, {192 * KiB, 208 * KiB}},
       {}},
      {"a read in a jump's fetch before where the jump read used all of it",
       MiB,
       {{64 * KiB + 100, 8}, {64 * KiB, 8}, {128 * KiB, 8}, {192 * KiB, 8}},
       {{64 * KiB, 80 * KiB}, {128 * KiB, 144 * KiB}, {192 * KiB, 208 * KiB}},
       {}},
      {"a jump after which more than smallUse was asked besides was not wasted",
       2 * MiB,
       {{64 * KiB, 8}, {MiB, 100 * KiB}, {128 * KiB, 8}, {192 * KiB, 8}},
       {{64 * KiB, 80 * KiB},
        {MiB, MiB + 100 * KiB},
        {128 * KiB, 144 * KiB},
        {192 * KiB, 208 * KiB}},
       {}},
      {"no small fetch at the head",
       MiB,
       {{300 * KiB, 8}, {500 * KiB, 8}, {8 * KiB, 8}},
       {{300 * KiB, 316 * KiB}, {500 * KiB, 516 * KiB}, {8 * KiB, 24 * KiB}},
       {}},
      {"no small fetch where a fetch would reach the tail",
       MiB,
       {{64 * KiB, 8}, {128 * KiB, 8}, {MiB - 20 * KiB, 8}},
       {{64 * KiB, 80 * KiB}, {128 * KiB, 144 * KiB}, {MiB - 20 * KiB, MiB}},
       {}},
      {"no small fetch for a read longer than smallUse: it is more than smallUse asked besides",
       MiB,
       {{64 * KiB, 8}, {128 * KiB, 8}, {192 * KiB, 5000}},
       {{64 * KiB, 80 * KiB}, {128 * KiB, 144 * KiB}, {192 * KiB, 208 * KiB}},
       {}},
      {"reading on from a small fetch fetches firstFetch, and the next small one holds it",
       MiB,
       {{64 * KiB, 8},
        {128 * KiB, 8},
        {192 * KiB, 8},
        {192 * KiB + 600, 8},
        {256 * KiB, 8},
        {320 * KiB, 8},
        {384 * KiB, 8},
        {384 * KiB + 600, 8}},
       {{64 * KiB, 80 * KiB},
        {128 * KiB, 144 * KiB},
        {192 * KiB, 192 * KiB + 64},
        {192 * KiB, 208 * KiB},
        {256 * KiB, 272 * KiB},
        {320 * KiB, 336 * KiB},
        {384 * KiB, 384 * KiB + 640}},
       {}},
      {"reading just before a small fetch fetches as a jump back, and leaves its size",
       MiB,
       {{64 * KiB, 8},
        {128 * KiB, 8},
        {192 * KiB, 8},
        {192 * KiB - 100, 8},
        {256 * KiB, 8},
        {320 * KiB, 8},
        {384 * KiB, 8}},
       {{64 * KiB, 80 * KiB},
        {128 * KiB, 144 * KiB},
        {192 * KiB, 192 * KiB + 64},
        {176 * KiB, 192 * KiB},
        {256 * KiB, 272 * KiB},
        {320 * KiB, 336 * KiB},
        {384 * KiB, 384 * KiB + 64}},
       {}},
      {"after maxOverflows reads past small fetches, there are none",
       4 * MiB,
       fragmentCycles(tuning::maxOverflows + 1),
       fragmentCycleFetches(tuning::maxOverflows + 1, tuning::maxOverflows),
       {}},
      {"a fetch is at most its buffer, and keeps the read",
       MiB,
       {{300 * KiB + 100, 8}, {400 * KiB + 100, 8}, {192 * KiB + 100, 8}, {64 * KiB + 101, 65536}},
       {{300 * KiB, 316 * KiB},
        {400 * KiB, 416 * KiB},
        {192 * KiB + 100, 192 * KiB + 164},
        {64 * KiB + 100, 192 * KiB + 100}},
       {}},
      {"a long read is fetched as it is, past the extents",
       4 * MiB,
       {{0, 10}, {100, 3 * MiB}, {200, 10}},
       {{0, 16 * KiB}, {100, 3 * MiB + 100}},
       {}},
      {"a small file, once it has taken fetchesBeforeWhole fetches, is fetched whole, once: "
       "every read after comes from it",
       oggSize,
       joined({oggHeaders(), {{0, 100000}}, oggHeaders(), {{oggSize - 100, 100}}}),
       oggFetches(true),
       {}},
      {"a file larger than holdWhole never is",
       tuning::holdWhole + 1,
       oggHeaders(),
       oggFetches(false),
       {}},
      {"a file cut short while read is fetched whole once only",
       oggSize,
       [] {
         std::vector<Read> reads = oggHeaders();
         reads.resize(tuning::fetchesBeforeWhole + 1);  // to the whole file's fetch
         reads.push_back({700000, 8});                  // past what it holds: fetched as a jump
         return reads;
       }(),
       [] {
         auto fetches = oggFetches(true);
         fetches.push_back({700000 - 700000 % 4096, 700000 - 700000 % 4096 + 16 * KiB});
         return fetches;
       }(),
       {},
       false,
       0,
       0,
       600000},
  };
  return table;
}

class FetchPolicy : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FetchPolicy, FetchesAndHintsAsTheRuleSays) {
  const Row& row = rows()[GetParam()];
  SCOPED_TRACE(row.rule);
  const Planned p = plan(row.size, row.holds != 0 ? row.holds : row.size, row.reads);
  if (row.bounded) {
    EXPECT_LE(p.fetched, row.size + row.mostOver);
    EXPECT_LE(p.fetches.size(), row.mostFetches);
  } else {
    EXPECT_TRUE(p.fetches == row.fetches)
        << "fetched " << shown(p.fetches) << "\nexpected " << shown(row.fetches);
  }
  EXPECT_TRUE(p.hints == row.hints)
      << "asked for " << shown(p.hints) << "\nexpected " << shown(row.hints);
}

INSTANTIATE_TEST_SUITE_P(Rows, FetchPolicy, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // The rule in CamelCase.
                           std::string name;
                           bool start = true;
                           for (const char* c = rows()[info.param].rule; *c != '\0'; ++c) {
                             const auto u = static_cast<unsigned char>(*c);
                             if (std::isalnum(u))
                               name += start ? static_cast<char>(std::toupper(u)) : *c;
                             start = *c == ' ';
                           }
                           return name;
                         });

}  // namespace
