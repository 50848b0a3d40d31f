// What a terminal is given: entry names and tag texts whose bytes could drive it are shown
// escaped there, and written as they are anywhere else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <taglib/flacfile.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/xiphcomment.h>

#include "File.h"
#include "Terminal.h"
#include "Tuning.h"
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
    {"RawEightBitCsi",
     "\x9b"
     "31m",
     "\\x9b31m"},
    {"C1AsUtf8", "\xc2\x80 \xc2\x9b \xc2\x9f", "\\xc2\\x80 \\xc2\\x9b \\xc2\\x9f"},
    {"ContinuationAlone", "\x80\xbf", "\\x80\\xbf"},
    {"Overlong", "\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",
     "\\xc0\\xaf \\xc1\\xbf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},
    {"Surrogate", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
    {"PastU10FFFF", "\xf4\x90\x80\x80 \xf5\x80 \xff\xfe",
     "\\xf4\\x90\\x80\\x80 \\xf5\\x80 \\xff\\xfe"},
    // F5-F7 would lead four bytes past U+10FFFF, F8-FB five, FC-FD six: none is UTF-8.
    {"LeadsPastU10FFFF", "\xf5\x80\x80\x80 \xf7\xbf\xbf\xbf \xf8\x88\x80\x80\x80",
     "\\xf5\\x80\\x80\\x80 \\xf7\\xbf\\xbf\\xbf \\xf8\\x88\\x80\\x80\\x80"},
    // Three-byte characters whose value less its top bit (a lead's fourth bit) is a control:
    // U+8080, U+809F, U+861C, U+A00E, U+A028, U+A02A, U+A066.
    {"ThreeByteValuesWhole", "肀 肟 蘜 ꀎ ꀨ ꀪ ꁦ", "肀 肟 蘜 ꀎ ꀨ ꀪ ꁦ"},
    // A control of two or three bytes shows every one of them: its bytes after the first are
    // 8-bit controls themselves to a terminal that is not set for UTF-8 (0x9b is CSI).
    {"EveryByteOfAControl",
     "\xc2\x9b"
     "2J \xe2\x80\xa8 \xe2\x81\xa6",
     "\\xc2\\x9b2J \\xe2\\x80\\xa8 \\xe2\\x81\\xa6"},
    {"CutShortAtTheEnd", "ab\xe2\x82", "ab\\xe2\\x82"},
    {"CutShortBeforeMore", "\xe2\x82x \xc3\xc3\xa9 \xf0\x9f\x8e",
     "\\xe2\\x82x \\xc3\xc3\xa9 \\xf0\\x9f\\x8e"},
    {"LineAndParagraphSeparators",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9",
     "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
    {"BidiControls", "\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c",
     "\\xe2\\x80\\xae\\xe2\\x81\\xa6\\xe2\\x81\\xa9\\xe2\\x80\\x8f\\xd8\\x9c"},
    // Each bidi control alone: the Arabic letter mark, the left-to-right and right-to-left
    // marks, the embeddings, pop and overrides, the isolates and their pop.
    {"ArabicLetterMark", "a\u061Cb", "a\\xd8\\x9cb"},
    {"LeftToRightMark", "a\u200Eb", "a\\xe2\\x80\\x8eb"},
    {"RightToLeftMark", "a\u200Fb", "a\\xe2\\x80\\x8fb"},
    {"LeftToRightEmbedding", "a\u202Ab", "a\\xe2\\x80\\xaab"},
    {"RightToLeftEmbedding", "a\u202Bb", "a\\xe2\\x80\\xabb"},
    {"PopDirectionalFormatting", "a\u202Cb", "a\\xe2\\x80\\xacb"},
    {"LeftToRightOverride", "a\u202Db", "a\\xe2\\x80\\xadb"},
    {"RightToLeftOverride", "a\u202Eb", "a\\xe2\\x80\\xaeb"},
    {"LeftToRightIsolate", "a\u2066b", "a\\xe2\\x81\\xa6b"},
    {"RightToLeftIsolate", "a\u2067b", "a\\xe2\\x81\\xa7b"},
    {"FirstStrongIsolate", "a\u2068b", "a\\xe2\\x81\\xa8b"},
    {"PopDirectionalIsolate", "a\u2069b", "a\\xe2\\x81\\xa9b"},
    // Their neighbours are printable: joiners, dashes, the narrow no-break space, the
    // invisible operators, the deprecated format characters after the isolates.
    {"NextToTheBidiControls", "\u061B\u061D\u200C\u200D\u2010\u2027\u202F\u2065\u206A\u2070",
     "\u061B\u061D\u200C\u200D\u2010\u2027\u202F\u2065\u206A\u2070"},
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
    if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E ||
        c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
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
    const std::string flac = folder +
                             "csi\x9b"
                             "2J cr\r bs\b.flac";
    fs::copy_file(fixturePath("cjk.flac"), flac);
    {
      TagLib::FLAC::File f(flac.c_str());
      TagLib::Ogg::XiphComment* t = f.xiphComment(true);
      t->setArtist(
          TagLib::String("\xc2\x9b"
                         "31mC1",
                         TagLib::String::UTF8));
      t->setTitle(TagLib::String("line\nbreak\rcr\bbs\ttab\x7f", TagLib::String::UTF8));
      t->setAlbum(
          TagLib::String("AC\\DC \xe2\x80\xae"
                         "desrever",
                         TagLib::String::UTF8));
      t->setGenre(TagLib::String("坂本龍一 🎵", TagLib::String::UTF8));
      ASSERT_TRUE(f.save());
    }
    touch(folder + "bad\xff\xc3(\xed\xa0\x80\xc0\xaf.txt");
    touch(folder + "AC\\DC Björk 坂本 🎵.txt");
    touch(folder + "format.\033[31m");
    touch(folder + "nl\nname.txt");
  }
  // Songs and many entries of long names, for a report many times the terminal's buffer; no
  // name holds anything to escape. The count of entries.
  static std::size_t fillManyBuffers() {
    const int songs = 40;
    const int notes = 3000;
    for (int i = 0; i < songs; ++i)
      fs::copy_file(fixturePath(i % 2 == 0 ? "accents.mp3" : "cjk.flac"),
                    folder + "song " + std::to_string(i) + (i % 2 == 0 ? ".mp3" : ".flac"));
    const std::string longName(200, 'n');
    for (int i = 0; i < notes; ++i) touch(folder + longName + " " + std::to_string(i) + ".txt");
    return songs + notes;
  }
  // Three songs: the entries in the order the program lists them.
  static std::vector<std::string> threeSongs() {
    for (const char* name : {"one.mp3", "two.mp3", "three.mp3"})
      fs::copy_file(fixturePath("accents.mp3"), folder + name);
    return entries();
  }
  // The program as a run where it can start no thread has it: as a user the limit holds for
  // (root's is not held to it), then the limit, then a copy in `scratch` that user can run.
  // The sanitizer's leak check would need a thread of its own at the end.
  static Command withoutAThread(const TempFolder& scratch) {
    Command command{"env", "ASAN_OPTIONS=detect_leaks=0"};
    for (const std::string& word : withoutPrivileges()) command.push_back(word);
    for (const std::string& word : {std::string("prlimit"), std::string("--nproc=0"),
                                    runnableByAnyone(E2E_TAGREPORT, scratch)})
      command.push_back(word);
    return command;
  }
  // The entries in the order the program lists them.
  static std::vector<std::string> entries() {
    File file;
    file.importFolder(folder);
    return file.entries;
  }
  // The report as TagLib's own FileStream reads the folder, every byte as it is.
  static std::string asTagLibReadsIt() {
    std::string expected;
    for (const std::string& entry : entries()) expected += entry + "\n";
    for (const std::string& entry : entries()) expected += blockOf(throughFileStream(entry));
    return expected;
  }
};

const std::string rule = std::string(70, '-') + "\n";

std::size_t rules(const std::string& out) {
  std::size_t count = 0;
  for (std::size_t at = out.find(rule); at != std::string::npos; at = out.find(rule, at + 1))
    ++count;
  return count;
}

// The writes to standard output in a `trace` of a run that reported `out`, `listed` entries in
// its listing: how many, their bytes, and the first that ends within a block and not where a
// full buffer does ("" when every one ends where the listing, a block or a full buffer ends).
// Every buffer but the last is handed over full, so full buffers end at multiples of its size.
struct Writes {
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::string firstCut;
};

Writes writesOf(const std::string& trace, const std::string& out, std::size_t listed) {
  std::set<std::size_t> blockEnds;  // where the listing and each block end in the report
  std::size_t at = 0;
  for (std::size_t line = 0; line < listed; ++line) at = out.find('\n', at) + 1;
  blockEnds.insert(at);
  for (at = out.find(rule); at != std::string::npos; at = out.find(rule, at + 1))
    blockEnds.insert(at + rule.size());

  Writes w;
  for (const TracedCall& call : tracedCalls(trace)) {
    if (call.name != "write" || call.args.rfind("1<", 0) != 0 || call.result <= 0) continue;
    ++w.count;
    w.bytes += static_cast<std::size_t>(call.result);
    if (w.firstCut.empty() && blockEnds.count(w.bytes) == 0 &&
        w.bytes % tuning::terminalBuffer != 0)
      w.firstCut = "a write of " + std::to_string(call.result) + " bytes ending at " +
                   std::to_string(w.bytes);
  }
  return w;
}

// The system call each thread of process `pid` waits in (SYS_futex, ...), its main thread's
// first; -1 for one running.
std::vector<long> threadsWaitIn(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  std::vector<long> calls{-1};
  std::error_code gone;
  for (const fs::directory_entry& task : fs::directory_iterator(tasks, gone)) {
    std::istringstream call(readFile(task.path() / "syscall"));
    long number = -1;
    call >> number;
    if (task.path().filename() == std::to_string(pid))
      calls[0] = number;
    else
      calls.push_back(number);
  }
  return calls;
}

// Files whose opening for reading waits until the test lets them go: the test holds a write
// lease on each, which such an open breaks; the kernel then tells the test with a signal and
// holds the open until the lease is given up (or, at the latest, its own break time later).
class HeldFiles {
 public:
  HeldFiles() {
    sigemptyset(&signal_);
    sigaddset(&signal_, SIGRTMIN + 1);
    pthread_sigmask(SIG_BLOCK, &signal_, &mask_);  // taken by sigtimedwait, never delivered
  }
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;
  ~HeldFiles() {
    while (!held_.empty()) letGo(held_.back());
    const timespec none{0, 0};
    while (sigtimedwait(&signal_, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

  // Holds the file at `path` (which this process must own, and nothing have open); its
  // descriptor, or -1 where leases are not to be had.
  int hold(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fcntl(fd, F_SETSIG, SIGRTMIN + 1) != 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
      close(fd);
      return -1;
    }
    held_.push_back(fd);
    return fd;
  }
  // Waits until someone's open of a held file waits: that file's descriptor, or -1.
  int opened() { return openedWithin({300, 0}); }
  // The same without waiting: -1 while no such open has come.
  int openedYet() { return openedWithin({0, 0}); }
  // Lets the open of the file held as `fd` go on.
  void letGo(int fd) {
    const auto at = std::find(held_.begin(), held_.end(), fd);
    if (at == held_.end()) return;
    held_.erase(at);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
  }

 private:
  int openedWithin(const timespec& limit) {
    siginfo_t info{};
    return sigtimedwait(&signal_, &info, &limit) > 0 ? info.si_fd : -1;
  }

  sigset_t signal_;
  sigset_t mask_;
  std::vector<int> held_;
};

// Whether process `pid` is waiting in an open (its system call as /proc shows it). The lease's
// signal comes from within the open, before the program sleeps there: until then /proc shows it
// "running", and a program held in the open cannot leave it, so that is asked again.
bool waitsInOpen(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  for (int tries = 0; tries < 10000; ++tries) {
    const std::string shown = readFile(path);
    if (shown.rfind("running", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::istringstream call(shown);
    long number = -1;
    return call >> number && number == SYS_openat;
  }
  return false;
}

// The one child of process `pid` (the program strace runs), or -1.
pid_t onlyChild(pid_t pid) {
  const std::string p = std::to_string(pid);
  std::istringstream children(readFile("/proc/" + p + "/task/" + p + "/children"));
  pid_t child = -1;
  children >> child;
  return child;
}

// A report held at the open of one entry: three songs at the third's, or one of many buffers
// halfway.
struct HeldCase {
  const char* name;
  bool manyBuffers;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class ReportOnTerminalHeld : public ReportOnTerminal,
                             public ::testing::WithParamInterface<HeldCase> {};

// A report paused at one entry's open, with the program's writer thread or without one.
struct PauseCase {
  const char* name;
  bool thread;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class ReportOnTerminalPaused : public ReportOnTerminal,
                               public ::testing::WithParamInterface<PauseCase> {};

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
  const std::string expected = asTagLibReadsIt();
  EXPECT_NE(expected.find("\033]0;pwned\007\033[2J"), std::string::npos);  // TagLib keeps them

  const Outcome r = run({E2E_TAGREPORT});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
}

// Whether to escape is asked of standard output alone: a report piped on from a terminal keeps
// every byte, and one written to a terminal from a pipe shows none that could drive it.
TEST_F(ReportOnTerminal, IsEscapedWhereStandardOutputIsATerminalWhateverStandardInputIs) {
  fillFolder();
  const Outcome both = runOnPty({E2E_TAGREPORT});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(firstControl(both.out), "");

  const Outcome piped = runOnPty({E2E_TAGREPORT}, OnPty::inputOnly);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, asTagLibReadsIt());

  const Outcome shown = runOnPty({E2E_TAGREPORT}, OnPty::outputOnly);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.out, both.out);
}

// On a terminal the report goes out in writes that each end where the listing, a block or a
// full buffer ends: never a line at a time. A write that ends no full buffer is the last, or
// one of the writer's own, each at least the interval after the last write (the first at
// once); so a run of T holds at most 3 + T / interval + bytes / buffer writes, on any machine
// however busy.
TEST_F(ReportOnTerminal, GoesOutInWritesOfWholeBlocks) {
  for (int i = 0; i < 20; ++i) {
    fs::copy_file(fixturePath(i % 2 == 0 ? "accents.mp3" : "cjk.flac"),
                  folder + "song " + std::to_string(i) + (i % 2 == 0 ? ".mp3" : ".flac"));
    touch(folder + "notes " + std::to_string(i) + ".txt");
  }
  TempFolder scratch;
  const std::string trace = (scratch.path() / "trace").string();
  Command command = underStrace(trace, "write");
  command.push_back(E2E_TAGREPORT);
  const auto start = std::chrono::steady_clock::now();
  const Outcome r = runOnPty(command);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(rules(r.out), 40u);

  const Writes w = writesOf(trace, r.out, 40);
  EXPECT_EQ(w.bytes, r.out.size());
  EXPECT_EQ(w.firstCut, "");
  const auto intervals = static_cast<std::size_t>(took / tuning::terminalInterval);
  EXPECT_LE(w.count, 3 + intervals + r.out.size() / tuning::terminalBuffer);
}

// A report of many buffers goes out on a terminal as it does through a pipe, byte for byte and
// in order, though one buffer is written while the next is filled; in writes that each end
// where the listing or a block ends, or hold a full buffer.
TEST_F(ReportOnTerminal, IsThePipesByteForByteOverManyBuffers) {
  const std::size_t listed = fillManyBuffers();
  const Outcome piped = run({E2E_TAGREPORT});
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_GT(piped.out.size(), 10 * tuning::terminalBuffer);

  TempFolder scratch;
  const std::string trace = (scratch.path() / "trace").string();
  Command command = underStrace(trace, "write");
  command.push_back(E2E_TAGREPORT);
  const Outcome r = runOnPty(command);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto differ = std::mismatch(r.out.begin(), r.out.end(), piped.out.begin(), piped.out.end());
  EXPECT_TRUE(r.out == piped.out) << "the reports differ first at byte "
                                  << differ.first - r.out.begin();
  const Writes w = writesOf(trace, r.out, listed);
  EXPECT_EQ(w.bytes, r.out.size());
  EXPECT_EQ(w.firstCut, "");
}

// Where no thread is to be had (the user may start no more processes), the report on a terminal
// is written as it is read, with the same bytes in the same writes.
TEST_F(ReportOnTerminal, IsTheSameWhereNoThreadIsToBeHad) {
  const std::size_t listed = fillManyBuffers();
  const Outcome piped = run({E2E_TAGREPORT});
  ASSERT_EQ(piped.status, 0) << piped.err;

  // strace first, so that its own start is not refused.
  TempFolder scratch;
  const std::string trace = (scratch.path() / "trace").string();
  Command command = underStrace(trace, "write,clone,clone3");
  for (const std::string& word : withoutAThread(scratch)) command.push_back(word);
  const Outcome r = runOnPty(command);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == piped.out);

  const std::vector<TracedCall> calls = tracedCalls(trace);
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const TracedCall& c) {
    return (c.name == "clone3" || c.name == "clone") && c.error == "EAGAIN";
  })) << "the program's thread was not refused";
  const Writes w = writesOf(trace, r.out, listed);
  EXPECT_EQ(w.bytes, r.out.size());
  EXPECT_EQ(w.firstCut, "");
}

// A block read after the program was held up is shown before the next entry is read. The
// program is held at the second entry's open for longer than the interval, so the block end
// that follows is one the interval has passed at, whatever the machine's load; then at the
// third's, until the second block has come. Were it kept back, it would come only once the
// kernel let that open go on its own, after its break time, when the program is past it. So
// too where no thread is to be had and the program writes at its block ends itself.
TEST_P(ReportOnTerminalPaused, ShowsABlockReadAfterAPauseWithoutWaitingForTheNextEntry) {
  const std::vector<std::string> order = threeSongs();
  ASSERT_EQ(order.size(), 3u);

  TempFolder scratch;
  std::optional<PtyRun> run;  // ended after the files are let go
  HeldFiles held;
  const int second = held.hold(order[1]);
  const int third = held.hold(order[2]);
  if (second < 0 || third < 0) GTEST_SKIP() << "no file leases here: " << std::strerror(errno);
  run.emplace(GetParam().thread ? Command{E2E_TAGREPORT} : withoutAThread(scratch));

  ASSERT_EQ(held.opened(), second);
  const auto heldSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - heldSince <= tuning::terminalInterval)
    std::this_thread::sleep_for(tuning::terminalInterval);
  held.letGo(second);

  ASSERT_EQ(held.opened(), third);
  EXPECT_TRUE(run->readUntil([](const std::string& out) { return rules(out) >= 2; }))
      << run->shown();
  EXPECT_EQ(rules(run->shown()), 2u);
  EXPECT_TRUE(waitsInOpen(run->pid())) << "the blocks came once the program was past the third";
  held.letGo(third);

  const Outcome r = run->finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(rules(r.out), 3u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportOnTerminalPaused,
                         ::testing::Values(PauseCase{"WithItsThread", true},
                                           PauseCase{"WhereNoThreadIsToBeHad", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Blocks that end soon after a write are shown though the program is then held up reading the
// next entry: the writer writes them once the interval has passed. The program is held at one
// entry's open, whenever the blocks before it ended, until the test has seen every one of
// them. Were they kept for the next block end, they would come only once the kernel let that
// open go on its own, after its break time, when the program is past it. The report is still
// the pipe's byte for byte, in writes that end where the listing, a block or a full buffer
// ends, though the buffer held when a part of it went out fills up after.
TEST_P(ReportOnTerminalHeld, ShowsEveryBlockReadWhileTheNextEntryIsHeld) {
  const std::size_t listed = GetParam().manyBuffers ? fillManyBuffers() : threeSongs().size();
  const std::vector<std::string> order = entries();
  ASSERT_EQ(order.size(), listed);
  const std::size_t at = GetParam().manyBuffers ? listed / 2 : 2;
  const Outcome piped = run({E2E_TAGREPORT});
  ASSERT_EQ(piped.status, 0) << piped.err;

  TempFolder scratch;
  const std::string trace = (scratch.path() / "trace").string();
  Command command = underStrace(trace, "write");
  command.push_back(E2E_TAGREPORT);
  std::optional<PtyRun> held;  // ended after the file is let go
  HeldFiles files;
  const int fd = files.hold(order[at]);
  if (fd < 0) GTEST_SKIP() << "no file leases here: " << std::strerror(errno);
  held.emplace(command);

  // Read all the while: what comes before the open may be more than the terminal holds.
  int opened = -1;
  EXPECT_TRUE(held->readUntil([&](const std::string& out) {
    if (opened < 0) opened = files.openedYet();
    return opened >= 0 && rules(out) >= at;
  })) << held->shown();
  ASSERT_EQ(opened, fd);
  EXPECT_EQ(rules(held->shown()), at);
  EXPECT_TRUE(waitsInOpen(onlyChild(held->pid()))) << "the blocks came once it was past there";
  files.letGo(fd);

  const Outcome r = held->finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == piped.out);
  const Writes w = writesOf(trace, r.out, listed);
  EXPECT_EQ(w.bytes, r.out.size());
  EXPECT_EQ(w.firstCut, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportOnTerminalHeld,
                         ::testing::Values(HeldCase{"ThirdOfThreeSongs", false},
                                           HeldCase{"HalfwayThroughManyBuffers", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal that goes away while the program is held up (its window closed, the hang-up's
// signal ignored as under nohup): what the program writes next fails, and it says so and ends
// with status 1, as on any failed write, though its output went out in large writes.
TEST_F(ReportOnTerminal, EndsWithAWriteErrorWhenTheTerminalGoesAway) {
  const std::vector<std::string> order = threeSongs();
  ASSERT_EQ(order.size(), 3u);

  std::optional<PtyRun> run;
  HeldFiles held;
  const int second = held.hold(order[1]);
  if (second < 0) GTEST_SKIP() << "no file leases here: " << std::strerror(errno);
  run.emplace(Command{"env", "--ignore-signal=HUP", E2E_TAGREPORT});
  ASSERT_EQ(held.opened(), second);
  run->hangUp();
  held.letGo(second);

  const Outcome r = run->finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tagreport: write error: Input/output error\n");
}

// A terminal that goes away while the program waits for the write of the buffer before the one
// it has filled (nobody reads the terminal, so that write waits too): the waiting write fails,
// and the program says so and ends with status 1, with nothing left waiting.
TEST_F(ReportOnTerminal, EndsWithAWriteErrorWhenTheTerminalGoesAwayWhileAWriteWaits) {
  fillManyBuffers();
  PtyRun run(Command{"env", "--ignore-signal=HUP", E2E_TAGREPORT});
  // Until the main thread waits for another in a write, or for a write of its own.
  std::vector<long> calls;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    calls = threadsWaitIn(run.pid());
  } while (!(calls[0] == SYS_futex && std::count(calls.begin(), calls.end(), SYS_write) == 1) &&
           calls[0] != SYS_write && std::chrono::steady_clock::now() < limit);
  EXPECT_EQ(calls[0], SYS_futex) << "the main thread does not wait for a write";
  run.hangUp();

  const Outcome r = run.finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tagreport: write error: Input/output error\n");
}
