// What a terminal is given: entry names and tag texts whose bytes could drive it are shown
// escaped there, and written as they are anywhere else.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <taglib/flacfile.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/xiphcomment.h>

#include "File.h"
#include "Terminal.h"
#include "fixtures.h"
#include "record.h"
#include "reference.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class TerminalEscape : public ::testing::TestWithParam<EscapeCase> {};

const EscapeCase escapeCases[] = {
    {"Empty", "", ""},
    {"Backslash", "AC\\DC \\x1b", "AC\\DC \\x1b"},
    {"PrintableUtf8", "Björk 坂本龍一 Ελληνικά 🎵", "Björk 坂本龍一 Ελληνικά 🎵"},
    {"CombiningAndJoiner", "e\xcc\x81 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
     "e\xcc\x81 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
    {"NoBreakSpaceAndLastCodePoint", "\xc2\xa0\xf4\x8f\xbf\xbf\xed\x9f\xbf",
     "\xc2\xa0\xf4\x8f\xbf\xbf\xed\x9f\xbf"},
    {"OscTitle", "\033]0;pwned\007\033[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
    {"OscClipboard", "\033]52;c;cHduZWQ=\007", "\\x1b]52;c;cHduZWQ=\\x07"},
    {"LineBreakCarriageReturnBackspaceTab", "a\nb\rc\bd\te", "a\\x0ab\\x0dc\\x08d\\x09e"},
    {"NulAndDel", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
    {"RawEightBitCsi", "\x9b" "31m", "\\x9b31m"},
    {"C1AsUtf8", "\xc2\x80 \xc2\x9b \xc2\x9f", "\\xc2\\x80 \\xc2\\x9b \\xc2\\x9f"},
    {"ContinuationAlone", "\x80\xbf", "\\x80\\xbf"},
    {"Overlong", "\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",
     "\\xc0\\xaf \\xc1\\xbf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},
    {"Surrogate", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
    {"PastU10FFFF", "\xf4\x90\x80\x80 \xf5\x80 \xff\xfe",
     "\\xf4\\x90\\x80\\x80 \\xf5\\x80 \\xff\\xfe"},
    {"CutShortAtTheEnd", "ab\xe2\x82", "ab\\xe2\\x82"},
    {"CutShortBeforeMore", "\xe2\x82x \xc3\xc3\xa9 \xf0\x9f\x8e",
     "\\xe2\\x82x \\xc3\xc3\xa9 \\xf0\\x9f\\x8e"},
    {"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9",
     "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
    {"BidiControls", "\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c",
     "\\xe2\\x80\\xae\\xe2\\x81\\xa6\\xe2\\x81\\xa9\\xe2\\x80\\x8f\\xd8\\x9c"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TerminalEscape, ::testing::ValuesIn(escapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Escaping is its own check: what it gives has nothing left to escape.
TEST_P(TerminalEscape, ShowsEachControlAsTheBytesItIs) {
  EXPECT_EQ(escapedForTerminal(GetParam().text), GetParam().shown);
  EXPECT_EQ(escapedForTerminal(GetParam().shown), GetParam().shown);
}

TEST(TerminalText, IsWrittenAsItIsWhenNotForATerminal) {
  std::ostringstream raw, shown;
  const std::string text = "\033]0;pwned\007\x9b\xff\n";
  raw << FolderText{text, false};
  shown << FolderText{text, true};
  EXPECT_EQ(raw.str(), text);
  EXPECT_EQ(shown.str(), "\\x1b]0;pwned\\x07\\x9b\\xff\\x0a");
}

// What in `out` a terminal would take for a control, told without the escaping code: bytes
// 0x00-0x1F but the line end, DEL, UTF-8 that glibc's iconv refuses, C1 controls, separators
// and bidi controls. "" when there is none.
std::string firstControl(const std::string& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F)
      return "byte " + std::to_string(b) + " at " + std::to_string(i);
  }
  const iconv_t toUtf32 = iconv_open("UTF-32LE", "UTF-8");
  std::string in = out;
  std::vector<std::uint32_t> points(out.size() + 1);
  char* from = in.data();
  std::size_t fromLeft = in.size();
  char* to = reinterpret_cast<char*>(points.data());
  std::size_t toLeft = points.size() * 4;
  const std::size_t done = iconv(toUtf32, &from, &fromLeft, &to, &toLeft);
  iconv_close(toUtf32);
  if (done == static_cast<std::size_t>(-1))
    return "invalid UTF-8 at " + std::to_string(from - in.data());
  points.resize((points.size() * 4 - toLeft) / 4);
  for (const std::uint32_t c : points)
    if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
        c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
      return "code point " + std::to_string(c);
  return "";
}

class ReportOnTerminal : public E2EFolderTest {
 protected:
  // Songs and entries whose tags and names hold what could drive a terminal, the tags written
  // by TagLib itself on copies of the fixtures.
  static void fillFolder() {
    const std::string song = folder + "\033]0;name-pwned\007song.mp3";
    fs::copy_file(fixturePath("accents.mp3"), song);
    {
      TagLib::MPEG::File f(song.c_str());
      TagLib::Tag* t = f.tag();
      t->setArtist(TagLib::String("\033]0;pwned\007\033[2J", TagLib::String::UTF8));
      t->setTitle(TagLib::String("\033[31mJóga", TagLib::String::UTF8));
      t->setAlbum(TagLib::String("\033[H\033[3J", TagLib::String::UTF8));
      t->setGenre(TagLib::String("\033]52;c;cHduZWQ=\007", TagLib::String::UTF8));
      ASSERT_TRUE(f.save());
    }
    const std::string flac = folder + "csi\x9b" "2J cr\r bs\b.flac";
    fs::copy_file(fixturePath("cjk.flac"), flac);
    {
      TagLib::FLAC::File f(flac.c_str());
      TagLib::Ogg::XiphComment* t = f.xiphComment(true);
      t->setArtist(TagLib::String("\xc2\x9b" "31mC1", TagLib::String::UTF8));
      t->setTitle(TagLib::String("line\nbreak\rcr\bbs\ttab\x7f", TagLib::String::UTF8));
      t->setAlbum(TagLib::String("AC\\DC \xe2\x80\xae" "desrever", TagLib::String::UTF8));
      t->setGenre(TagLib::String("坂本龍一 🎵", TagLib::String::UTF8));
      ASSERT_TRUE(f.save());
    }
    touch(folder + "bad\xff\xc3(\xed\xa0\x80\xc0\xaf.txt");
    touch(folder + "AC\\DC Björk 坂本 🎵.txt");
    touch(folder + "format.\033[31m");
    touch(folder + "nl\nname.txt");
  }
  // The entries in the order the program lists them.
  static std::vector<std::string> entries() {
    File file;
    file.importFolder(folder);
    return file.entries;
  }
};

}  // namespace

TEST_F(ReportOnTerminal, ShowsNoControlAndNamesEachEscapedByte) {
  fillFolder();
  const Outcome r = runOnPty({E2E_TAGREPORT});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(firstControl(r.out), "");

  // One line per entry, then blocks of exactly eleven lines.
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::size_t count = entries().size();
  ASSERT_EQ(count, 6u);
  ASSERT_EQ(lines.size(), count + 11 * count) << r.out;
  for (std::size_t i = count + 10; i < lines.size(); i += 11)
    EXPECT_EQ(lines[i], std::string(70, '-')) << i;

  const std::string f = escapedForTerminal(folder);  // a folder of the suite: as it is
  EXPECT_EQ(f, folder);
  for (const std::string& shown :
       {f + "\\x1b]0;name-pwned\\x07song.mp3\n", f + "csi\\x9b2J cr\\x0d bs\\x08.flac\n",
        f + "bad\\xff\\xc3(\\xed\\xa0\\x80\\xc0\\xaf.txt\n", f + "AC\\DC Björk 坂本 🎵.txt\n",
        f + "format.\\x1b[31m\n", f + "nl\\x0aname.txt\n",
        std::string("Artist: \\x1b]0;pwned\\x07\\x1b[2J\nTitle: \\x1b[31mJóga\n"
                    "Album: \\x1b[H\\x1b[3J\n"),
        std::string("Genre: \\x1b]52;c;cHduZWQ=\\x07\n"),
        std::string("Artist: \\xc2\\x9b31mC1\nTitle: line\\x0abreak\\x0dcr\\x08bs\\x09tab\\x7f\n"
                    "Album: AC\\DC \\xe2\\x80\\xaedesrever\n"),
        std::string("Genre: 坂本龍一 🎵\n"), std::string("Format: \\x1b[31m\n")})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown;
}

TEST_F(ReportOnTerminal, ThroughAPipeIsEveryByteTagLibGives) {
  fillFolder();
  std::string expected;
  for (const std::string& entry : entries()) expected += entry + "\n";
  for (const std::string& entry : entries()) expected += blockOf(throughFileStream(entry));
  EXPECT_NE(expected.find("\033]0;pwned\007\033[2J"), std::string::npos);  // TagLib keeps them

  const Outcome r = run({E2E_TAGREPORT});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
}
