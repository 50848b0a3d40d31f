// The built program on a folder holding whatever people drop into one: it must finish, list
// every entry once, and give each entry it cannot read an empty record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include "fixtures.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

const std::string& folder = E2EFolderTest::folder;

// What one entry's block must be: exact, or (for damaged copies, whose partial tags are the
// library's business) any well-formed block of the right type.
struct Entry {
  std::string name;
  bool exact;
  Expected expected;
};

std::string randomBytes(std::size_t size, unsigned seed) {
  // No 0xFF byte, so no MPEG frame sync turns noise into a song by chance.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() % 255);
  return bytes;
}

void copyTruncated(const std::string& fixtureName, std::size_t size, const std::string& name) {
  std::string bytes = readFile(fixturePath(fixtureName));
  bytes.resize(std::min(size, bytes.size()));
  touch(folder + name, bytes);
}

// Checks that `out` is the listing of `entries` followed by one block per entry.
void expectReport(const std::string& out, const std::vector<Entry>& entries) {
  std::string listing;
  for (const Entry& e : entries) listing += folder + e.name + "\n";
  ASSERT_EQ(out.substr(0, listing.size()), listing);

  std::istringstream blocks(out.substr(listing.size()));
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    std::string block;
    for (int i = 0; i < 11; ++i) {
      std::string line;
      ASSERT_TRUE(std::getline(blocks, line)) << "report ends early";
      block += line + "\n";
    }
    if (e.exact) {
      EXPECT_EQ(block, reportBlock(e.expected));
    } else {
      static const char* const labels[] = {
          "Artist: ", "Title: ",      "Album: ",   "Track: ",  "Year: ",
          "Genre: ",  "Samplerate: ", "Bitrate: ", "Format: ", "Length: "};
      std::istringstream lines(block);
      std::string line;
      for (const char* label : labels) {
        std::getline(lines, line);
        EXPECT_EQ(line.rfind(label, 0), 0u) << line;
      }
      EXPECT_NE(block.find("\nFormat: " + e.expected.format + "\n"), std::string::npos);
      std::getline(lines, line);
      EXPECT_EQ(line, std::string(70, '-'));
    }
  }
  EXPECT_TRUE(blocks.peek() == EOF) << "more output than entries";
}

class ReportHostile : public E2EFolderTest {
 protected:
  // Fills the folder; returns its entries in the folder's own order.
  static std::vector<Entry> makeHostileFolder() {
    std::vector<Expected> known;
    auto fresh = [&](const std::string& name, const std::string& format) {
      Expected e = freshRecord(format);
      e.name = name;
      known.push_back(e);
    };
    auto song = [&](const std::string& fixtureName, const std::string& name) {
      fs::copy_file(fixturePath(fixtureName), folder + name);
      Expected e = fixture(fixtureName);
      e.name = name;  // each copy keeps its fixture's type
      known.push_back(e);
    };

    EXPECT_EQ(mkfifo((folder + "x.mp3").c_str(), 0644), 0);
    fresh("x.mp3", "mp3");
    makeSocket(folder, "y.flac");
    fresh("y.flac", "flac");
    fs::create_symlink("/dev/zero", folder + "z.mp3");
    fresh("z.mp3", "mp3");
    fs::create_symlink("nowhere.ogg", folder + "dangling.ogg");
    fresh("dangling.ogg", "ogg");
    fs::create_symlink("loop-b.wav", folder + "loop-a.wav");
    fs::create_symlink("loop-a.wav", folder + "loop-b.wav");
    fresh("loop-a.wav", "wav");
    fresh("loop-b.wav", "wav");
    fs::create_directory(folder + "Artwork");
    fresh("Artwork", "");

    song("vorbis.ogg", "song.ogg");
    fs::create_symlink("song.ogg", folder + "link-to-song.ogg");
    known.push_back(known.back());
    known.back().name = "link-to-song.ogg";

    // Matroska and Shorten are read by newer TagLib releases only; empty or noise, they give
    // the same empty record on every release.
    unsigned seed = 1;
    for (const std::string type :
         {"mp3", "flac", "m4a", "ogg", "opus", "wav", "mka", "mkv", "webm", "shn"}) {
      touch(folder + "empty." + type);
      fresh("empty." + type, type);
      touch(folder + "noise." + type, randomBytes(8192, seed++));
      fresh("noise." + type, type);
    }

    song("accents.mp3", "new\nline.mp3");
    song("untagged.mp3", "tab\there.mp3");
    song("cjk.flac", "not-utf8-\xff\xfe.flac");
    song("opus.opus", "-leading-dash.opus");
    song("aac.m4a", std::string(251, 'n') + ".m4a");

    // A 1 MiB title and hundreds of fields, written by the library itself into copies.
    song("cjk.flac", "huge-title.flac");
    {
      TagLib::FileRef ref((folder + "huge-title.flac").c_str());
      ref.tag()->setTitle(TagLib::String(std::string(1 << 20, 't')));
      EXPECT_TRUE(ref.save());
      known.back().title = std::string(1 << 20, 't');
    }
    song("vorbis.ogg", "many-fields.ogg");
    {
      TagLib::FileRef ref((folder + "many-fields.ogg").c_str());
      TagLib::PropertyMap fields = ref.properties();
      for (int i = 0; i < 500; ++i)
        fields.insert("EXTRA" + TagLib::String::number(i), TagLib::StringList("value"));
      ref.setProperties(fields);
      EXPECT_TRUE(ref.save());
    }

    std::vector<Entry> damaged;
    for (const Expected& e : audioFixtures()) {
      const std::size_t size = fs::file_size(fixturePath(e.name));
      for (std::size_t cut : {std::size_t{16}, std::size_t{600}, size / 2}) {
        const std::string name = "cut-" + std::to_string(cut) + "-" + e.name;
        copyTruncated(e.name, cut, name);
        damaged.push_back({name, false, freshRecord(e.format)});
      }
    }

    // Inputs that trip undefined behaviour inside TagLib itself: the report must still end.
    for (const fs::directory_entry& d : fs::directory_iterator(TAGLIB_FAULTS)) {
      if (d.path().extension() != ".bin") continue;
      for (const std::string type : {"mp3", "flac", "ogg", "wma"}) {
        const std::string name = "taglib-fault-" + d.path().stem().string() + "." + type;
        fs::copy_file(d.path(), folder + name);
        damaged.push_back({name, false, freshRecord(type)});
      }
    }

    std::vector<Entry> entries;
    for (const fs::directory_entry& d : fs::directory_iterator(folder)) {
      const std::string name = d.path().filename().string();
      bool found = false;
      for (const Expected& e : known)
        if (e.name == name) entries.push_back({name, true, e}), found = true;
      for (const Entry& e : damaged)
        if (e.name == name) entries.push_back(e), found = true;
      EXPECT_TRUE(found) << name;
    }
    return entries;
  }
};

}  // namespace

TEST_F(ReportHostile, ListsEveryEntryOnceAndReadsOnlyWhatIsAudio) {
  const std::vector<Entry> entries = makeHostileFolder();
  const Outcome r = run({E2E_TAGREPORT});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expectReport(r.out, entries);
}

// Of every entry, only a regular file is ever opened for reading (the driver of a device runs
// code on open, and a pipe opened for reading may wait for a writer): the program may look
// at any entry through an O_PATH descriptor, which opens nothing.
TEST_F(ReportHostile, OpensNothingButRegularFilesForReading) {
  const std::vector<Entry> entries = makeHostileFolder();
  TempFolder scratch;
  const std::string trace = scratch.text() + "/trace";
  const Outcome r = run({E2E_TAGREPORT}, Stdout::capture(), underStrace(trace, "open,openat"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expectReport(r.out, entries);

  const std::vector<TracedCall> opens = readingOpens(tracedCalls(trace), folder);
  for (const TracedCall& c : opens)
    EXPECT_TRUE(c.resultPath.rfind(folder, 0) == 0 && isRegularFile(c.resultPath))
        << "opened " << c.resultPath << " for reading";
  // Each entry that is a regular file (a link to one included) once.
  std::size_t regular = 0;
  for (const Entry& e : entries) regular += isRegularFile(folder + e.name);
  EXPECT_EQ(opens.size(), regular);
}

// Valgrind puts its own operator new and delete in place of the program's, and so sees each of
// TagLib's objects; told to leave the program's own in place, it sees the small-block lists
// run on its malloc: a block they lose is a leak, one handed to a request larger than it holds
// a write past it.
class ReportHostileUnderValgrind : public ReportHostile,
                                   public ::testing::WithParamInterface<bool> {};

TEST_P(ReportHostileUnderValgrind, Clean) {
#ifdef TAGREPORT_SANITIZE
  GTEST_SKIP() << "the sanitizer build does not run under valgrind";
#endif
  const std::vector<Entry> entries = makeHostileFolder();
  Command valgrind = {"valgrind",
                      "-q",
                      "--error-exitcode=99",
                      "--leak-check=full",
                      "--errors-for-leak-kinds=definite,indirect",
                      "--suppressions=" VALGRIND_SUPPRESSIONS};
  if (GetParam()) valgrind.push_back("--soname-synonyms=somalloc=nouserintercepts");
  const Outcome r = run({E2E_TAGREPORT}, Stdout::capture(), valgrind);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expectReport(r.out, entries);
}

INSTANTIATE_TEST_SUITE_P(, ReportHostileUnderValgrind, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TheProgramsSmallBlockLists" : "EveryObject";
                         });

TEST_F(ReportHostile, UnreadableFileAndFolderAsAnOrdinaryUser) {
  fs::copy_file(fixturePath("accents.mp3"), folder + "locked.mp3");
  fs::permissions(folder + "locked.mp3", fs::perms::none);
  fs::create_directory(folder + "locked");
  fs::copy_file(fixturePath("cjk.flac"), folder + "locked/inside.flac");
  fs::permissions(folder + "locked", fs::perms::none);
  fs::copy_file(fixturePath("cjk.flac"), folder + "open.flac");

  std::vector<Entry> entries;
  for (const fs::directory_entry& d : fs::directory_iterator(folder)) {
    const std::string name = d.path().filename().string();
    Expected e =
        name == "open.flac" ? fixture("cjk.flac") : freshRecord(name == "locked" ? "" : "mp3");
    entries.push_back({name, true, e});
  }
  TempFolder scratch;
  const Outcome r =
      run({runnableByAnyone(E2E_TAGREPORT, scratch)}, Stdout::capture(), withoutPrivileges());
  fs::permissions(folder + "locked", fs::perms::owner_all);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expectReport(r.out, entries);
}

TEST_F(ReportHostile, HundredThousandEntriesAreAllReported) {
  const int count = 100000;
  for (int i = 0; i < count; ++i) touch(folder + std::to_string(i) + ".mp3");
  std::string listing;
  std::string blocks;
  for (const fs::directory_entry& d : fs::directory_iterator(folder)) {
    listing += d.path().string() + "\n";
    blocks += reportBlock(freshRecord("mp3"));
  }
  const Outcome r = run({E2E_TAGREPORT});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.size(), listing.size() + blocks.size());
  EXPECT_TRUE(r.out == listing + blocks);

  // A reader that stops early ends the run at once, as for any Unix filter.
  const Outcome stopped = run({E2E_TAGREPORT}, Stdout::firstLine());
  // 141: ended by SIGPIPE, as a shell reports it; never 124, the time-out.
  EXPECT_EQ(stopped.status, 128 + SIGPIPE);
  EXPECT_EQ(stopped.out, listing.substr(0, listing.find('\n') + 1));
}
