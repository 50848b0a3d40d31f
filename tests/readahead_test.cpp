// Which entries of a folder the read-ahead asks for, as the entries are read in turn: each row
// a folder's length, the entries that had to wait for the disk and those already in memory
// when asked for, against the entries asked for and after which entry. No file is read.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ReadAhead.h"
#include "Tuning.h"

namespace {

struct Row {
  const char* rule;
  std::size_t entries;
  std::set<std::size_t> waited;    // reading these had to wait for the disk
  std::set<std::size_t> inMemory;  // asked for, these were in memory already
  // (entry asked for, the entry just read then), in order
  std::vector<std::pair<std::size_t, std::size_t>> asked;
};

// Entries from `firstRead` + 1 to `to`, asked for as the read-ahead keeps them ahead of the
// entry being read from `firstRead` on: up to tuning::filesAhead ahead, in a batch after
// `firstRead` and then whenever fewer than tuning::refillBelow are left ahead.
std::vector<std::pair<std::size_t, std::size_t>> keptAhead(std::size_t firstRead, std::size_t to) {
  std::vector<std::pair<std::size_t, std::size_t>> asked;
  std::size_t next = firstRead + 1;
  for (std::size_t read = firstRead; read <= to; ++read) {
    if (read != firstRead && next >= read + 1 + tuning::refillBelow) continue;
    for (; next <= std::min(to, read + tuning::filesAhead); ++next) asked.push_back({next, read});
  }
  return asked;
}

std::vector<Row> rows() {
  return {
      {"a folder in memory asks for nothing", 30, {}, {}, {}},
      {"one file that waits asks for nothing", 30, {3}, {}, {}},
      {"two apart ask for nothing", 30, {3, 5, 7}, {}, {}},
      {"after two in a row that waited, the next ones are kept asked for ahead, in batches",
       150,
       {4, 5},
       {},
       keptAhead(5, 149)},
      {"never past the last entry", 5, {0, 1}, {}, {{2, 1}, {3, 1}, {4, 1}}},
      {"asking stops once that many in a row were in memory, and no entry is asked twice",
       40,
       {0, 1, 20, 21},
       {12, 13, 14, 15, 16, 17, 18, 19, 30, 31},
       [] {
         auto asked = keptAhead(1, 19);  // 12..19 in memory: stops after 19
         for (auto [e, after] : keptAhead(21, 39)) asked.push_back({e, after});
         return asked;
       }()},
      {"one not in memory starts the count again",
       30,
       {0, 1},
       {10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25},
       keptAhead(1, 25)},
  };
}

std::string shown(const std::vector<std::pair<std::size_t, std::size_t>>& asked) {
  std::ostringstream out;
  for (auto [e, after] : asked) out << e << " (after " << after << ") ";
  return out.str();
}

TEST(ReadAhead, AsksForTheEntriesTheRuleSays) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.rule);
    std::vector<std::pair<std::size_t, std::size_t>> asked;
    ReadAhead readAhead(row.entries);
    for (std::size_t reading = 0; reading < row.entries; ++reading) {
      readAhead.reading(reading);
      readAhead.after(reading, row.waited.count(reading) != 0);
      // Each asked for and answered before the next entry is read.
      while (const std::optional<std::size_t> e = readAhead.next()) {
        EXPECT_LT(*e, row.entries);
        asked.push_back({*e, reading});
        readAhead.answered(row.inMemory.count(*e) != 0);
      }
    }
    EXPECT_EQ(asked, row.asked) << "asked for " << shown(asked) << "\nexpected "
                                << shown(row.asked);
  }
}

// Whoever asks may run behind the reading (a thread not yet scheduled) or ahead of it: no entry
// is then asked for twice, nor one being read or read already, and asking still stops after
// eight in a row in memory. Each row: the asker takes nothing while `idle` entries are read,
// then at most `taken` while the next one is, and so on; and whether the entries are in memory.
TEST(ReadAhead, HoldsItsRuleHoweverFarBehindTheAskingRuns) {
  struct Pace {
    const char* what;
    std::size_t idle;
    std::size_t taken;
    bool inMemory;
  };
  const std::size_t all = static_cast<std::size_t>(-1);
  const std::vector<Pace> paces = {
      {"all at once, from the disk", 0, all, false},
      {"one per entry read, from the disk", 0, 1, false},
      {"none for a while, then all", 19, all, false},
      {"one per entry read, in memory", 0, 1, true},
      {"none for a while, then all, in memory", 14, all, true},
  };
  const std::size_t entries = 200;
  for (const Pace& pace : paces) {
    SCOPED_TRACE(pace.what);
    ReadAhead readAhead(entries);
    std::set<std::size_t> asked;
    for (std::size_t reading = 0; reading < entries; ++reading) {
      readAhead.reading(reading);
      std::size_t may = reading % (pace.idle + 1) == pace.idle ? pace.taken : 0;
      for (; may > 0; --may) {
        const std::optional<std::size_t> e = readAhead.next();
        if (!e) break;
        EXPECT_GT(*e, reading) << "asked for while being read, or after";
        EXPECT_TRUE(asked.insert(*e).second) << "asked for twice: " << *e;
        readAhead.answered(pace.inMemory);
      }
      // Every file waits (the first two start the asking), unless in memory.
      readAhead.after(reading, !pace.inMemory || reading < 2);
    }
    if (pace.inMemory) {
      EXPECT_EQ(asked.size(), tuning::inMemoryToStop) << "asking went on, or stopped short";
    } else {
      EXPECT_GT(asked.size(), entries / 2);
    }
  }
}

// A short file is asked for whole; of a longer one, the head and the tail the library reads.
TEST(ReadAhead, AsksForTheBytesTheLibraryReads) {
  struct Case {
    off_t size;
    std::vector<std::pair<off_t, off_t>> ranges;  // start, length
  };
  const off_t whole = tuning::prefetchWhole;
  const off_t head = tuning::prefetchHead;
  const off_t tail = tuning::prefetchTail;
  const std::vector<Case> cases = {
      {1, {{0, 1}}},
      {whole, {{0, whole}}},
      {whole + 1, {{0, head}, {whole + 1 - tail, tail}}},
      {off_t{1} << 40, {{0, head}, {(off_t{1} << 40) - tail, tail}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const ReadAhead::Ranges r = ReadAhead::bytesOf(c.size);
    std::vector<std::pair<off_t, off_t>> got;
    for (int i = 0; i < r.count; ++i) got.push_back({r.range[i].start, r.range[i].length});
    EXPECT_EQ(got, c.ranges);
  }
}

}  // namespace
