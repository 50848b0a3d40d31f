#pragma once

// The one comparison of records: as the blocks the report prints for them, so that a failure
// names each field that differs, with both values, and shows both blocks whole.
//   EXPECT_TRUE(sameRecord(tag.getMetadata(), throughFileStream(path)));
//   EXPECT_TRUE(sameRecord(tag.getMetadata(), fixture("cjk.flac")));

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "Tag.h"
#include "fixtures.h"

// The record as the fields of the fixtures' table, as the report prints them (the length in
// the report's own number format).
inline Expected printed(const Metadata& m) {
  std::ostringstream length;
  length << m.length;
  return {"",
          m.artist.to8Bit(true),
          m.title.to8Bit(true),
          m.album.to8Bit(true),
          m.track,
          m.year,
          m.genre.to8Bit(true),
          m.samplerate,
          m.bitrate,
          m.format,
          length.str()};
}

// The block the report prints for the record.
inline std::string blockOf(const Metadata& m) { return reportBlock(printed(m)); }

namespace record_detail {

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each line that differs, as "got ... / expected ...", then both blocks; empty when the blocks
// are the same. A text holding a line break shifts the lines after it: the blocks show that.
inline std::string differences(const std::string& got, const std::string& expected) {
  if (got == expected) return "";
  const std::vector<std::string> a = linesOf(got);
  const std::vector<std::string> b = linesOf(expected);
  std::string said = "the records differ:\n";
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "(no line)";
    const std::string y = i < b.size() ? b[i] : "(no line)";
    if (x != y) said += "  got      " + x + "\n  expected " + y + "\n";
  }
  return said + "whole, got:\n" + got + "expected:\n" + expected;
}

}  // namespace record_detail

// A record read against the fixtures' table. The spare members hold nothing.
inline ::testing::AssertionResult sameRecord(const Metadata& got, const Expected& expected) {
  std::string said = record_detail::differences(blockOf(got), reportBlock(expected));
  if (!got.spareText.isEmpty() || !got.spareList.isEmpty()) said += "a spare member holds data\n";
  if (said.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "of " << expected.name << ", " << said;
}

// Two records read: every field, the length also as its exact value, which the report's
// number format rounds from 1,000,000 ms on.
inline ::testing::AssertionResult sameRecord(const Metadata& got, const Metadata& expected) {
  const auto exact = [](const Metadata& m) {
    std::ostringstream length;
    length.precision(17);
    length << m.length;
    return blockOf(m) + "exact length " + length.str() + "\n";
  };
  const std::string said = record_detail::differences(exact(got), exact(expected));
  if (said.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << said;
}
