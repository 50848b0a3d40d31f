// The built program run on a real folder: its compiled-in folder is E2E_FOLDER.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "fixtures.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

class Report : public E2EFolderTest {
 protected:
  static void copyFixtures() {
    for (const Expected& e : audioFixtures()) fs::copy_file(fixturePath(e.name), folder + e.name);
  }
  // Names in the order the folder's own iteration gives them.
  static std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
      names.push_back(e.path().filename().string());
    return names;
  }
};

}  // namespace

TEST_F(Report, PrintsTheListingThenOneBlockPerEntry) {
  copyFixtures();
  touch(folder + "notes.txt", "liner notes\n");
  fs::create_directory(folder + "Best.Of");

  std::string expected;
  for (const std::string& name : listing()) expected += folder + name + "\n";
  for (const std::string& name : listing()) {
    if (name == "notes.txt")
      expected += reportBlock(freshRecord("txt"));
    else if (name == "Best.Of")
      expected += reportBlock(freshRecord("Of"));
    else
      expected += reportBlock(fixture(name));
  }

  const Outcome r = run({E2E_TAGREPORT});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
}

TEST_F(Report, EmptyFolderPrintsNothing) {
  const Outcome r = run({E2E_TAGREPORT});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(Report, FolderThatCannotBeListedIsOneLineOnStandardError) {
  struct Case {
    std::string what;
    std::function<void()> make;
    Command prefix;
    std::string reason;
  };
  TempFolder scratch;
  const std::string binary = runnableByAnyone(E2E_TAGREPORT, scratch);
  const std::vector<Case> cases = {
      {"missing", [] { EXPECT_EQ(removeFolder(), ""); }, {}, "No such file or directory"},
      {"a file",
       [] {
         EXPECT_EQ(removeFolder(), "");
         touch(place);
       },
       {},
       "Not a directory"},
      {"no permission", [] { fs::permissions(folder, fs::perms::none); }, withoutPrivileges(),
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.make();
    const Outcome r = run({binary}, Stdout::capture(), c.prefix);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tagreport: cannot list " + folder + ": " + c.reason + "\n");
    EXPECT_EQ(removeFolder(), "");
  }
}

TEST_F(Report, LostOutputIsAWriteError) {
  copyFixtures();
  const Outcome full = run({E2E_TAGREPORT}, Stdout::to("/dev/full"));
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "tagreport: write error: No space left on device\n");

  const Outcome closed = run({E2E_TAGREPORT}, Stdout::closed());
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "tagreport: write error: Bad file descriptor\n");
}

TEST_F(Report, WriteFailureInsideTheReportKeepsTheSystemsReason) {
  // Songs whose blocks each outgrow the output buffer, so the first failed write comes from
  // inside the report, and between them dangling links: a report that read on after the
  // failure would end with errno as reading them (or the songs) leaves it, not the write's
  // reason. Made in turn, so that either creation order puts a link after the first song.
  for (int i = 0; i < 8; ++i) {
    const std::string song = folder + "song-" + std::to_string(i) + ".flac";
    fs::copy_file(fixturePath("cjk.flac"), song);
    TagLib::FileRef ref(song.c_str());
    ref.tag()->setTitle(TagLib::String(std::string(1 << 16, 't')));
    ASSERT_TRUE(ref.save());
    fs::create_symlink("nowhere.mp3", folder + "gone-" + std::to_string(i) + ".mp3");
  }
  std::string paths;
  for (const std::string& name : listing()) paths += folder + name + "\n";
  ASSERT_LT(paths.size(), 4096u) << "the listing alone would fill the output buffer";

  const Outcome full = run({E2E_TAGREPORT}, Stdout::to("/dev/full"));
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err, "tagreport: write error: No space left on device\n");
}

TEST_F(Report, SongsInsideASubfolderAreNotListed) {
  fs::copy_file(fixturePath("vorbis.ogg"), folder + "top.ogg");
  fs::create_directories(folder + "Disc 2/Bonus");
  fs::copy_file(fixturePath("cjk.flac"), folder + "Disc 2/inside.flac");
  fs::copy_file(fixturePath("accents.mp3"), folder + "Disc 2/Bonus/deeper.mp3");

  std::string expected;
  for (const std::string& name : listing()) expected += folder + name + "\n";
  for (const std::string& name : listing())
    expected += reportBlock(name == "top.ogg" ? fixture("vorbis.ogg") : freshRecord(""));

  const Outcome r = run({E2E_TAGREPORT});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
}

TEST_F(Report, OpensMusicReadOnly) {
  copyFixtures();
  TempFolder scratch;
  const std::string trace = scratch.text() + "/trace";
  // LeakSanitizer cannot run under ptrace; the sanitizer build checks leaks elsewhere.
  const Outcome r =
      run({E2E_TAGREPORT}, Stdout::to("/dev/null"), underStrace(trace, "open,openat"));
  ASSERT_EQ(r.status, 0) << r.err;

  // One open per song, read-only, of the song itself.
  const std::vector<TracedCall> opens = readingOpens(tracedCalls(trace), folder);
  for (const TracedCall& c : opens) {
    EXPECT_NE(c.args.find("O_RDONLY"), std::string::npos) << c.args;
    EXPECT_EQ(c.args.find("O_WRONLY"), std::string::npos) << c.args;
    EXPECT_EQ(c.args.find("O_RDWR"), std::string::npos) << c.args;
    EXPECT_TRUE(isRegularFile(c.resultPath)) << c.resultPath;
  }
  EXPECT_EQ(opens.size(), audioFixtures().size());
}

// Covers from 136 KiB to 3 MiB, each larger than the last in the folder's order: glibc's own
// mapping threshold, which rises to the largest block freed so far, would map and unmap the
// memory of each anew; the program's allocator settings keep using the same.
TEST_F(Report, CoversOfGrowingSizesAreNotMappedAndUnmappedSongAfterSong) {
#ifdef TAGREPORT_SANITIZE
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
  const std::size_t songs = 24;
  for (std::size_t i = 0; i < songs; ++i) {
    const std::string fixtureName = i % 2 ? "accents.mp3" : "cjk.flac";
    fs::copy_file(fixturePath(fixtureName), folder + std::to_string(i) + "-" + fixtureName);
  }
  const std::vector<std::string> names = listing();
  std::string expected;
  for (const std::string& name : names) expected += folder + name + "\n";
  for (std::size_t i = 0; i < songs; ++i) {
    addCover(folder + names[i], (136 << 10) + i * ((3 << 20) - (136 << 10)) / (songs - 1));
    expected += reportBlock(fixture(names[i].substr(names[i].find('-') + 1)));
  }

  TempFolder scratch;
  const std::string trace = scratch.text() + "/trace";
  const Outcome r = run({E2E_TAGREPORT}, Stdout::capture(), underStrace(trace, "munmap,brk"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
  // Memory handed back to the system: an unmapping, or a lower end of the heap.
  std::size_t handedBack = 0;
  long heapEnd = 0;
  for (const TracedCall& c : tracedCalls(trace)) {
    handedBack += c.name == "munmap" || (c.name == "brk" && c.result < heapEnd);
    if (c.name == "brk") heapEnd = c.result;
  }
  // The loader's few, and not one per song.
  EXPECT_LT(handedBack, songs / 4);
}

// Programs run without a shell: a temp folder whose name a shell would read as quotes and
// words holds the run's own output and a trace written by a program put before it.
TEST_F(Report, RunsWhereTheTempFolderNameHoldsAnApostropheAndASpace) {
  fs::copy_file(fixturePath("cjk.flac"), folder + "cjk.flac");
  const std::string expected = folder + "cjk.flac\n" + reportBlock(fixture("cjk.flac"));
  TempFolder outer;
  const fs::path odd = outer.path() / "it's a $HOME \"temp\"";
  fs::create_directory(odd);
  struct TmpdirFor {  // TMPDIR as it was, once the test ends however it ends
    const char* before = std::getenv("TMPDIR");
    std::string saved = before ? before : "";
    explicit TmpdirFor(const fs::path& place) { setenv("TMPDIR", place.c_str(), 1); }
    ~TmpdirFor() { before ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR"); }
  } tmpdir(odd);
  {
    TempFolder scratch;  // made where run() makes its own
    ASSERT_EQ(scratch.path().parent_path(), odd);
    const std::string trace = scratch.text() + "/trace";
    const Outcome r = run({E2E_TAGREPORT}, Stdout::capture(), underStrace(trace, "openat"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(readingOpens(tracedCalls(trace), folder).size(), 1u);

    const std::string report = scratch.text() + "/the report's copy";
    EXPECT_EQ(run({E2E_TAGREPORT}, Stdout::to(report)).status, 0);
    EXPECT_EQ(readFile(report), expected);
  }
}

// A program run from a folder holding fake libraries under the names it loads reports as from
// anywhere else: the loader looks for none of them there.
TEST_F(Report, LoadsNoLibraryFromTheFolderItIsRunIn) {
  fs::copy_file(fixturePath("cjk.flac"), folder + "cjk.flac");
  TempFolder trap;
  plantFakeLibraries(trap.path(), E2E_TAGREPORT);
  plantFakeLibraries(trap.path(), DEFAULT_TAGREPORT);
  const Outcome r = run({E2E_TAGREPORT}, Stdout::capture(), {}, trap.text());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, folder + "cjk.flac\n" + reportBlock(fixture("cjk.flac")));

  // Whatever its folder holds here, the deliverable says the same from the root.
  const Outcome fromRoot = run({DEFAULT_TAGREPORT}, Stdout::capture(), {}, "/");
  const Outcome fromTrap = run({DEFAULT_TAGREPORT}, Stdout::capture(), {}, trap.text());
  EXPECT_EQ(fromTrap.status, fromRoot.status) << fromTrap.err;
  EXPECT_EQ(fromTrap.err, fromRoot.err);
  EXPECT_EQ(fromTrap.out, fromRoot.out);
}

// No binary the build makes has a run path entry that the loader would take relative to the
// folder a program is run in: an empty one (the current folder) or one not starting with '/'.
TEST(BuildTree, EveryRunPathEntryIsAnAbsoluteFolder) {
  std::size_t binaries = 0;
  for (auto it = fs::recursive_directory_iterator(BUILD_TREE);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    // Not CMake's objects and probes, nor the folders other tests make and remove meanwhile.
    if (it->is_directory() && (name == "CMakeFiles" || name.rfind("tagreport-", 0) == 0 ||
                               name.rfind("largefiles-", 0) == 0)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || access(it->path().c_str(), X_OK) != 0) continue;
    const Linkage l = linkage(it->path());
    if (l.needed.empty()) continue;
    ++binaries;
    for (const std::string& entry : l.runPath)
      EXPECT_TRUE(entry.rfind('/', 0) == 0) << it->path() << ": run path entry \"" << entry << '"';
  }
  // The deliverable, the end-to-end program, the names programs and the test programs.
  EXPECT_GE(binaries, 4u);
}

// The build leaves main.o, the object of src/main.cpp that the program links: the very file
// linked, the program's main, and no folder in it, which each program gets from elsewhere
// (so that one object serves every folder).
TEST(BuildTree, MainObjectIsTheOneTheProgramLinks) {
  const std::string object = std::string(BUILD_TREE) + "/main.o";
  ASSERT_TRUE(fs::is_regular_file(object));
  EXPECT_EQ(readFile(object),
            readFile(std::string(BUILD_TREE) + "/CMakeFiles/tagreport_main.dir/src/main.cpp.o"));
  const Outcome defined = run({"nm", "--defined-only", "--format=posix", object});
  ASSERT_EQ(defined.status, 0) << defined.err;
  EXPECT_NE(("\n" + defined.out).find("\nmain T "), std::string::npos) << defined.out;
  const Outcome undefined = run({"nm", "--undefined-only", "--format=posix", object});
  ASSERT_EQ(undefined.status, 0) << undefined.err;
  EXPECT_NE(("\n" + undefined.out).find("\nmusicFolder U"), std::string::npos) << undefined.out;
}

// The deliverable itself, with the default folder: where that folder can be listed, the listing
// and one block per entry; where it cannot, the reason.
TEST(ReportDefaultBuild, ListsItsCompiledInFolder) {
  const std::string defaultFolder = DEFAULT_FOLDER;
  std::string listing;
  std::size_t entries = 0;
  std::error_code error;
  for (fs::directory_iterator it(defaultFolder, error), end; !error && it != end;
       it.increment(error)) {
    listing += defaultFolder + it->path().filename().string() + "\n";
    ++entries;
  }
  const Outcome r = run({DEFAULT_TAGREPORT});
  if (error) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tagreport: cannot list " + defaultFolder + ": " + error.message() + "\n");
    return;
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.substr(0, listing.size()), listing);
  const std::string rule = "\n" + std::string(70, '-') + "\n";
  std::size_t blocks = 0;
  for (std::size_t at = r.out.find(rule); at != std::string::npos; at = r.out.find(rule, at + 1))
    ++blocks;
  EXPECT_EQ(blocks, entries);
}
