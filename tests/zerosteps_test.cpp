// Readers that read fields one after another, never searching, where the fields are zeros that
// lie next to each other: each gets every byte it asks for, as through FileStream.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Tag.h"
#include "craft.h"
#include "fixtures.h"
#include "reference.h"

namespace {

struct Layout {
  std::string name;  // with the type the reader is chosen by
  std::function<std::string()> bytes;
  std::string title;  // what FileStream reads
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class FieldsOfZeros : public ::testing::TestWithParam<Layout> {};

}  // namespace

TEST_P(FieldsOfZeros, ReadAsThroughFileStream) {
  TempFolder folder;
  const std::string path = folder.text() + "/" + GetParam().name;
  touch(path, GetParam().bytes());
  const Metadata expected = throughFileStream(path);
  ASSERT_EQ(expected.title, TagLib::String(GetParam().title)) << "not the layout it was meant";
  Tag tag;
  tag.readTag(path.c_str());
  const Metadata got = tag.getMetadata();
  EXPECT_EQ(got.artist, expected.artist);
  EXPECT_EQ(got.title.to8Bit(true), expected.title.to8Bit(true));
  EXPECT_EQ(got.album, expected.album);
  EXPECT_EQ(got.track, expected.track);
  EXPECT_EQ(got.year, expected.year);
  EXPECT_EQ(got.genre, expected.genre);
  EXPECT_EQ(got.samplerate, expected.samplerate);
  EXPECT_EQ(got.bitrate, expected.bitrate);
  EXPECT_EQ(got.length, expected.length);
  EXPECT_EQ(got.format, expected.format);
}

INSTANTIATE_TEST_SUITE_P(
    , FieldsOfZeros,
    ::testing::Values(Layout{"zero-message.it", craft::itZeroMessage, "IT Title"},
                      Layout{"zero-channels.it", craft::itZeroChannels, "IT Title"},
                      Layout{"zero-name.s3m", craft::s3mZeroName, "S3M Title"},
                      // As many packets of a search's step size, one after another, as a page
                      // can hold beside the two others.
                      Layout{"zero-blocks.oga", [] { return craft::oggFlacZeroBlocks(50); },
                             "Ogg FLAC Title"}),
    [](const ::testing::TestParamInfo<Layout>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (c == '.' || c == '-') c = '_';
      return name;
    });
