// How a file is opened, where the program's surroundings differ from a test's: descriptors it
// inherits, a low limit on open files, and no /proc to reopen a looked-at file through.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "ReadStream.h"
#include "fixtures.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

class ReportOpens : public E2EFolderTest {};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

}  // namespace

// Started with descriptors of its parent's, its own have two digits; allowed 1,024 open files,
// a folder of 1,500 subfolders reads as if it had none: every entry's descriptors are closed,
// whatever it is, and each song is read through its own.
TEST_F(ReportOpens, ReadsEverySongWithDescriptorsInheritedAndFewAllowed) {
  const std::vector<Expected>& fixtures = audioFixtures();
  std::size_t unread = 1500;  // the subfolders, and songs this TagLib does not read
  for (int i = 0; i < 300; ++i) {
    const Expected& e = fixtures[i % fixtures.size()];
    fs::copy_file(fixturePath(e.name), folder + std::to_string(i) + "-" + e.name);
    unread += e.samplerate == 0;
  }
  for (int i = 0; i < 1500; ++i) fs::create_directory(folder + "folder-" + std::to_string(i));

  const Outcome plain = run({E2E_TAGREPORT});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(count(plain.out, "\nSamplerate: 0\n"), unread);

  // Descriptors 3 to 9 inherited, at most 1,024 open files.
  const Outcome inheriting = run({E2E_TAGREPORT}, Child{Stdout::capture(), {}, "", 7, 1024});
  EXPECT_EQ(inheriting.status, 0);
  EXPECT_EQ(inheriting.err, "");
  EXPECT_EQ(count(inheriting.out, "\nSamplerate: 0\n"), unread) << "songs read empty";
  EXPECT_TRUE(inheriting.out == plain.out) << "not the same report";
}

namespace {

// Whether this process sees no /proc: the test below then runs inside the mount namespace it
// made, or on a system without one.
bool withoutProc() { return access("/proc/self/fd", F_OK) != 0; }

// Writes `text` to the file at `path`, between fork and exec.
bool writeTo(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  const bool done = fd >= 0 && write(fd, text.data(), text.size()) ==
                                   static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  return done;
}

// Runs the test named `test` of this program again in a new mount namespace where /proc is an
// empty folder: as root in one of its own, as an ordinary user in a user namespace of its own
// too, where it keeps its user and group. Its status: 77 where this system allows neither,
// else the test's own.
int rerunWithoutProc(const std::string& test) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::string filter = "--gtest_filter=" + test;
  char* args[] = {self, filter.data(), nullptr};
  const bool root = geteuid() == 0;
  const std::string uidMap = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
  const std::string gidMap = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
  const pid_t pid = fork();
  if (pid == 0) {
    if (root ? unshare(CLONE_NEWNS) != 0
             : unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
                   !writeTo("/proc/self/setgroups", "deny") ||
                   !writeTo("/proc/self/uid_map", uidMap) || !writeTo("/proc/self/gid_map", gidMap))
      _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=16k") != 0)
      _exit(77);
    execv(self, args);
    _exit(127);
  }
  int raw = 0;
  if (pid < 0 || waitpid(pid, &raw, 0) != pid) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

// Without /proc the checked file cannot be reopened through its descriptor: its name is opened
// again. Whatever was put there in between may be opened then, but never read, and the open
// never waits: a stream is open only on the regular file that was looked at (and checked).
TEST(ReadStreamWithoutProc, ReadsOnlyTheRegularFileThatWasLookedAt) {
  if (!withoutProc()) {
#ifdef TAGREPORT_SANITIZE
    GTEST_SKIP() << "the sanitizers need /proc";
#endif
    const int status = rerunWithoutProc("ReadStreamWithoutProc.*");
    if (status == 77) GTEST_SKIP() << "no right to make a namespace that hides /proc here";
    EXPECT_EQ(status, 0) << "the run without /proc failed (its output is above)";
    return;
  }
  // A pipe opened without O_NONBLOCK and no writer would wait for ever: the run ends instead.
  alarm(60);

  TempFolder folder;
  const fs::path song = folder.path() / "song.mp3";
  fs::copy_file(fixturePath("accents.mp3"), song);
  const std::string bytes = readFile(song);
  {
    ReadStream stream(song.c_str());
    ASSERT_TRUE(stream.isOpen());
    const TagLib::ByteVector got = stream.readBlock(bytes.size() + 1);
    EXPECT_EQ(std::string(got.data(), got.size()), bytes);
  }
  struct stat checked;
  ASSERT_EQ(stat(song.c_str(), &checked), 0);

  // The same name keeps changing places with a pipe that has no writer, or with a longer file;
  // each stream either is not open or reads whole the file it was opened on: the song when it
  // was checked to be, or its length says so.
  const fs::path pipe = folder.path() / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const fs::path other = folder.path() / "other.mp3";
  const std::string otherBytes(bytes.size() + 1000, 'x');
  touch(other, otherBytes);
  for (const fs::path& swapped : {pipe, other}) {
    SCOPED_TRACE(swapped.filename().string());
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) renameat2(AT_FDCWD, song.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
    });
    int opened = 0;
    int wrong = 0;
    for (int i = 0; i < 10000; ++i) {
      ReadStream looked(song.c_str());
      ReadStream wasChecked(song.c_str(), checked);
      for (ReadStream* s : {&looked, &wasChecked}) {
        if (!s->isOpen()) continue;
        ++opened;
        const std::string& expected =
            s == &looked && s->length() != static_cast<TagLib::offset_t>(bytes.size())
                ? otherBytes
                : bytes;
        const TagLib::ByteVector got = s->readBlock(otherBytes.size() + 1);
        if (std::string(got.data(), got.size()) != expected) ++wrong;
      }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(wrong, 0) << "of " << opened << " streams open";
    EXPECT_GT(opened, 0);  // the race was run: the song was there now and then
    // Back in place for the next round.
    struct stat now;
    ASSERT_EQ(stat(song.c_str(), &now), 0);
    if (now.st_ino != checked.st_ino) {
      ASSERT_EQ(renameat2(AT_FDCWD, song.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE), 0);
    }
  }
  alarm(0);
}
