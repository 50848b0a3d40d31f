// How a file is opened, where the program's surroundings differ from a test's: descriptors it
// inherits, a low limit on open files, and no /proc to reopen a looked-at file through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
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
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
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

// Descriptors open in this process (a table of 4096 covers the tests' own).
int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

}  // namespace

// A stream's two descriptors (the one it looked through and the one it reads through) are
// closed when it ends, whether they are neighbours or another descriptor lies between them.
TEST(ReadStreamDescriptors, AreAllClosedWhereverTheyLie) {
  TempFolder folder;
  const fs::path song = folder.path() / "song.mp3";
  fs::copy_file(fixturePath("accents.mp3"), song);
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "apart" : "neighbours");
    { ReadStream first(song.c_str()); }  // opens what all streams share, once
    const int before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
      int between = -1;
      if (apart) {  // the lowest free descriptor is the looking one's; take the next
        const int lowest = dup(STDERR_FILENO);
        ASSERT_GE(lowest, 0);
        between = dup2(STDERR_FILENO, lowest + 1);
        close(lowest);
        ASSERT_EQ(between, lowest + 1);
      }
      {
        ReadStream stream(song.c_str());
        ASSERT_TRUE(stream.isOpen());
        EXPECT_EQ(stream.readBlock(3), TagLib::ByteVector("ID3"));
      }
      if (between >= 0) close(between);
    }
    EXPECT_EQ(openDescriptors(), before);
  }
}

namespace {

// Whether this process sees no /proc: the test below then runs inside the mount namespace it
// made, or on a system without one.
bool withoutProc() { return access("/proc/self/fd", F_OK) != 0; }

// Writes `text` to the file at `path`, between fork and exec.
bool writeTo(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  const bool done =
      fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  return done;
}

// Runs the test named `test` of this program again in a new mount namespace where /proc is an
// empty folder: as root in one of its own, as an ordinary user in a user namespace of its own
// too, where it keeps its user and group. Its status: 77 where this system allows neither,
// with the step that failed and why in `refused`; else the test's own.
[[maybe_unused]] int rerunWithoutProc(const std::string& test, std::string& refused) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::string filter = "--gtest_filter=" + test;
  char* args[] = {self, filter.data(), nullptr};
  const bool root = geteuid() == 0;
  const std::string uidMap = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
  const std::string gidMap = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
  int reason[2];
  if (pipe2(reason, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const auto refuse = [&](const char* step) {
      const std::string why = std::string(step) + ": " + std::strerror(errno);
      (void)!write(reason[1], why.data(), why.size());
      _exit(77);
    };
    if (root ? unshare(CLONE_NEWNS) != 0 : unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      refuse("unshare");
    if (!root && (!writeTo("/proc/self/setgroups", "deny") ||
                  !writeTo("/proc/self/uid_map", uidMap) || !writeTo("/proc/self/gid_map", gidMap)))
      refuse("the user namespace's maps");
    // Nothing mounted here may reach the namespace this came from. In a chroot, whose root is
    // no mount point, /proc is made private instead, under which the empty one is mounted.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        (errno != EINVAL || mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
      refuse("making the mounts private");
    if (mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=16k") != 0)
      refuse("mounting an empty /proc");
    execv(self, args);
    _exit(127);
  }
  close(reason[1]);
  int raw = 0;
  const bool waited = pid >= 0 && waitpid(pid, &raw, 0) == pid;
  char text[256];
  for (ssize_t got; (got = read(reason[0], text, sizeof text)) > 0;) refused.append(text, got);
  close(reason[0]);
  if (!waited) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

#ifdef TAGREPORT_SANITIZE
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Run where /proc is seen, runs the test again where it is not, and ends it with that run's
// outcome.
#define RUN_WITHOUT_PROC(test)                                                       \
  if (!withoutProc()) {                                                              \
    if (sanitized) GTEST_SKIP() << "the sanitizers need /proc";                      \
    std::string refused;                                                             \
    const int status = rerunWithoutProc(test, refused);                              \
    if (status == 77)                                                                \
      GTEST_SKIP() << "no namespace that hides /proc can be made here: " << refused; \
    EXPECT_EQ(status, 0) << "the run without /proc failed (its output is above)";    \
    return;                                                                          \
  }

// Without /proc the checked file cannot be reopened through its descriptor: its name is opened
// again. Whatever was put there in between may be opened then, but never read, and the open
// never waits: a stream is open only on the regular file that was looked at (and checked).
TEST(ReadStreamWithoutProc, ReadsOnlyTheRegularFileThatWasLookedAt) {
  RUN_WITHOUT_PROC("ReadStreamWithoutProc.ReadsOnlyTheRegularFileThatWasLookedAt");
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
  const int descriptors = openDescriptors();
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
            s == &looked && s->length() != static_cast<TagLib::offset_t>(bytes.size()) ? otherBytes
                                                                                       : bytes;
        const TagLib::ByteVector got = s->readBlock(otherBytes.size() + 1);
        if (std::string(got.data(), got.size()) != expected) ++wrong;
      }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(wrong, 0) << "of " << opened << " streams open";
    EXPECT_GT(opened, 0);  // the race was run: the song was there now and then
    // What was opened in the song's place was closed too.
    EXPECT_EQ(openDescriptors(), descriptors);
    // Back in place for the next round.
    struct stat now;
    ASSERT_EQ(stat(song.c_str(), &now), 0);
    if (now.st_ino != checked.st_ino) {
      ASSERT_EQ(renameat2(AT_FDCWD, song.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE), 0);
    }
  }
  alarm(0);
}

// A terminal put at the name between the look and the open is opened, but never becomes the
// controlling terminal of a process that has none (here a session of its own), which would
// then get the terminal's signals.
TEST(ReadStreamWithoutProc, NeverTakesATerminalPutAtTheName) {
  RUN_WITHOUT_PROC("ReadStreamWithoutProc.NeverTakesATerminalPutAtTheName");
  TempFolder folder;
  const fs::path song = folder.path() / "song.mp3";
  fs::copy_file(fixturePath("accents.mp3"), song);
  const fs::path entry = folder.path() / "entry.mp3";  // the song or the terminal, by turns
  const fs::path other = folder.path() / "other";
  ASSERT_EQ(symlink(song.c_str(), entry.c_str()), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    int master = -1;
    int slave = -1;
    char name[64];
    if (setsid() < 0 || openpty(&master, &slave, name, nullptr, nullptr) != 0 ||
        symlink(name, other.c_str()) != 0)
      _exit(2);
    close(slave);  // the terminal is then opened only through the name
    alarm(60);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    int opened = 0;
    // Until the song was there now and then, however the two threads are run.
    for (int i = 0; i < 20000 || opened == 0; ++i) opened += ReadStream(entry.c_str()).isOpen();
    stop = true;
    swapper.join();
    const int terminal = open("/dev/tty", O_RDONLY | O_NOCTTY);
    _exit(terminal >= 0 ? 1 : 0);
  }
  int raw = 0;
  ASSERT_EQ(waitpid(pid, &raw, 0), pid);
  ASSERT_TRUE(WIFEXITED(raw)) << "signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  EXPECT_NE(WEXITSTATUS(raw), 2) << "no terminal to put at the name";
  EXPECT_NE(WEXITSTATUS(raw), 1) << "the terminal became the controlling terminal";
}
