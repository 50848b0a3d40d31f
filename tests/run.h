#pragma once

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include "fixtures.h"

struct Outcome {
  int status;  // the exit status; 128 + the signal for a killed program; 124 for a time-out
  std::string out;
  std::string err;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where a run's standard output goes.
struct Stdout {
  enum class Kind { capture, file, closed, firstLine };
  Kind kind = Kind::capture;
  std::string path;

  // Into the outcome.
  static Stdout capture() { return {}; }
  // Into the file at `path` (made or emptied), such as /dev/full.
  static Stdout to(std::string path) { return {Kind::file, std::move(path)}; }
  // Nowhere: the program starts with its standard output closed.
  static Stdout closed() { return {Kind::closed, ""}; }
  // Into a pipe whose reader takes the first line, into the outcome, then stops reading.
  static Stdout firstLine() { return {Kind::firstLine, ""}; }
};

// A program and its arguments, or the command put before one (env, setpriv, strace).
using Command = std::vector<std::string>;

// Runs `argv` (argv[0] a path, or a name looked up in PATH) behind the command `prefix`, with
// no shell between: no byte of a path can change the command. Its standard error goes into
// the outcome, its standard output to `out`; `folder`, when given, is where it runs. A run
// that outlasts 300 s is killed with everything it started, and its status is 124 as with
// timeout(1).
inline Outcome run(const Command& argv, const Stdout& out = Stdout::capture(),
                   const Command& prefix = {}, const std::string& folder = "") {
  TempFolder scratch;
  const std::string outPath = (scratch.path() / "out").string();
  const std::string errPath = (scratch.path() / "err").string();
  const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int errFd = open(errPath.c_str(), writeFlags, 0600);
  int outFd = -1;
  int pipeFds[2] = {-1, -1};
  if (out.kind == Stdout::Kind::capture) outFd = open(outPath.c_str(), writeFlags, 0600);
  if (out.kind == Stdout::Kind::file) outFd = open(out.path.c_str(), writeFlags, 0666);
  if (out.kind == Stdout::Kind::firstLine && pipe2(pipeFds, O_CLOEXEC) == 0) outFd = pipeFds[1];
  if (errFd < 0 || (out.kind != Stdout::Kind::closed && outFd < 0)) {
    ADD_FAILURE() << "cannot make the run's output: " << std::strerror(errno);
    return {-1, "", ""};
  }

  // Everything the child needs is made before the fork, which leaves it only system calls.
  Command command = prefix;
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& a : command) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string cannotRun = "run: cannot run " + command.front() + "\n";

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so that a time-out ends whatever it started
    signal(SIGPIPE, SIG_DFL);
    if (out.kind == Stdout::Kind::closed)
      close(STDOUT_FILENO);
    else
      dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
    execvp(args[0], args.data());
    if (write(STDERR_FILENO, cannotRun.data(), cannotRun.size()) < 0) _exit(127);
    _exit(127);
  }
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  close(errFd);
  if (out.kind != Stdout::Kind::firstLine && outFd >= 0) close(outFd);
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    return {-1, "", ""};
  }
  setpgid(pid, pid);

  // Waits for the end, the time limit, or (for the first line) the reader's stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // -1 before Linux 5.3
  int reading = pipeFds[0];
  std::string firstLine;
  int raw = 0;
  bool timedOut = false;
  for (;;) {
    if (waitpid(pid, &raw, WNOHANG) == pid) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, &raw, 0);
      timedOut = true;
      break;
    }
    pollfd watched[2];
    nfds_t count = 0;
    if (pidFd >= 0) watched[count++] = {pidFd, POLLIN, 0};
    if (reading >= 0) watched[count++] = {reading, POLLIN, 0};
    const long wait = pidFd >= 0 ? left.count() : std::min<long>(left.count(), 10);
    if (poll(watched, count, static_cast<int>(std::min<long>(wait, 1000))) <= 0) continue;
    if (reading >= 0 && (watched[count - 1].revents & (POLLIN | POLLHUP))) {
      char c;
      const ssize_t got = read(reading, &c, 1);
      if (got == 1) firstLine += c;
      if (got <= 0 || c == '\n') {  // the reader stops, as `head -n 1` does
        close(reading);
        reading = -1;
      }
    }
  }
  if (pidFd >= 0) close(pidFd);
  if (reading >= 0) close(reading);
  kill(-pid, SIGKILL);  // anything it left running in its group
  const int status = timedOut ? 124
                     : WIFEXITED(raw) ? WEXITSTATUS(raw)
                                      : 128 + WTERMSIG(raw);
  std::string output = out.kind == Stdout::Kind::firstLine ? firstLine : readFile(outPath);
  return {status, output, readFile(errPath)};
}

// A copy of `binary` that any user can run, in `scratch`, for runs as an ordinary user: the
// build tree may lie where they cannot reach.
inline std::string runnableByAnyone(const std::string& binary, const TempFolder& scratch) {
  namespace fs = std::filesystem;
  const fs::perms readAndRun = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
  const fs::path copy = scratch.path() / "tagreport";
  fs::copy_file(binary, copy);
  fs::permissions(scratch.path(), readAndRun);
  fs::permissions(copy, readAndRun);
  return copy.string();
}

// The command prefix for a run without the right to read what mode 000 locks: as `nobody` when
// the suite runs as root, who could read it anyway; none for an ordinary user, who cannot.
inline Command withoutPrivileges() {
  if (geteuid() != 0) return {};
  return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

// The command prefix for a run under strace, writing its trace to `trace`, with the system
// calls `calls` (as strace's -e trace= takes them): -y shows the path behind each descriptor,
// -xx writes every string in hex, so that any byte of a name reads back (tracedCalls).
// LeakSanitizer cannot run under ptrace; the sanitizer build checks leaks elsewhere.
inline Command underStrace(const std::string& trace, const std::string& calls) {
  return {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-y", "-xx",
          "-e", "trace=" + calls, "-o", trace};
}

// One finished system call of a trace written through underStrace.
struct TracedCall {
  std::string name;        // openat, fadvise64, ...
  std::string fdPath;      // the path behind its first argument, a descriptor ("" if none)
  std::string path;        // its first string argument, decoded
  std::string args;        // the arguments as strace wrote them, strings still in hex
  long result = -1;
  std::string resultPath;  // the path behind the descriptor it returned ("" if none)
};

// `text` up to its closing `close` (a quote or '>'), its \xNN escapes decoded; `at` moves on.
inline std::string decodedHex(const std::string& text, std::size_t& at, char close) {
  std::string bytes;
  while (at + 3 < text.size() && text.compare(at, 2, "\\x") == 0) {
    bytes += static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16));
    at += 4;
  }
  if (at < text.size() && text[at] == close) ++at;
  return bytes;
}

// The calls of `trace` that were not split by another process's (the program's own).
inline std::vector<TracedCall> tracedCalls(const std::filesystem::path& trace) {
  std::vector<TracedCall> calls;
  std::istringstream lines(readFile(trace));
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find_first_not_of("0123456789 ");
    const std::size_t open = line.find('(', at);
    const std::size_t equals = line.rfind(" = ");  // strace pads short calls before it
    const std::size_t close = line.find_last_not_of(' ', equals);
    if (at == std::string::npos || open == std::string::npos || equals == std::string::npos ||
        close == std::string::npos || close <= open || line[close] != ')')
      continue;
    TracedCall call;
    call.name = line.substr(at, open - at);
    call.args = line.substr(open + 1, close - open - 1);
    std::size_t i = call.args.find('<');
    if (i != std::string::npos && i < call.args.find(','))
      call.fdPath = decodedHex(call.args, ++i, '>');
    i = call.args.find('"');
    if (i != std::string::npos) call.path = decodedHex(call.args, ++i, '"');
    const std::string result = line.substr(equals + 3);
    call.result = std::strtol(result.c_str(), nullptr, 0);  // brk and mmap give addresses
    i = result.find('<');
    if (call.result >= 0 && i != std::string::npos) call.resultPath = decodedHex(result, ++i, '>');
    calls.push_back(call);
  }
  return calls;
}

// The opens in `calls` that gave a descriptor to read from (not O_PATH, not a folder to list)
// of an entry of `folder`: by the path asked for, by the file reached, or through
// /proc/self/fd, whose names are numbers.
inline std::vector<TracedCall> readingOpens(const std::vector<TracedCall>& calls,
                                            const std::string& folder) {
  std::vector<TracedCall> opens;
  for (const TracedCall& c : calls) {
    if ((c.name != "openat" && c.name != "open") || c.result < 0 ||
        c.args.find("O_PATH") != std::string::npos ||
        c.args.find("O_DIRECTORY") != std::string::npos)
      continue;
    const bool throughProc = c.path.rfind("/proc/self/fd/", 0) == 0 ||
                             (c.fdPath.rfind("/proc/", 0) == 0 && c.fdPath.size() > 3 &&
                              c.fdPath.compare(c.fdPath.size() - 3, 3, "/fd") == 0);
    if (c.path.rfind(folder, 0) == 0 || c.resultPath.rfind(folder, 0) == 0 || throughProc)
      opens.push_back(c);
  }
  return opens;
}

// Whether `path` names a regular file, after following links.
inline bool isRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes a Unix socket named `name` in `folder`.
inline void makeSocket(const std::string& folder, const std::string& name) {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  const int back = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(fchdir(dir), 0);  // a relative name keeps within sun_path's limit
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(s);
  ASSERT_EQ(fchdir(back), 0);
  close(dir);
  close(back);
}

// Adds to the MP3 or FLAC song at `path` a front cover of `size` bytes, written by TagLib
// itself; the song reads as before.
inline void addCover(const std::string& path, std::size_t size) {
  TagLib::ByteVector image(static_cast<unsigned>(size), '\0');
  for (unsigned i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);
  if (std::filesystem::path(path).extension() == ".flac") {
    TagLib::FLAC::File song(path.c_str());
    auto* cover = new TagLib::FLAC::Picture;  // the file owns it
    cover->setType(TagLib::FLAC::Picture::FrontCover);
    cover->setMimeType("image/jpeg");
    cover->setData(image);
    song.addPicture(cover);
    EXPECT_TRUE(song.save()) << path;
  } else {
    TagLib::MPEG::File song(path.c_str());
    auto* cover = new TagLib::ID3v2::AttachedPictureFrame;  // the tag owns it
    cover->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    cover->setMimeType("image/jpeg");
    cover->setPicture(image);
    song.ID3v2Tag(true)->addFrame(cover);
    EXPECT_TRUE(song.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone)) << path;
  }
}

// What a built binary asks the loader for: the libraries it needs, and each entry of its run
// path (DT_RUNPATH or DT_RPATH, split at ':', an empty entry kept as ""). Empty for a file
// that is no ELF file or has no dynamic section.
struct Linkage {
  std::vector<std::string> needed;
  std::vector<std::string> runPath;
};

inline Linkage linkage(const std::filesystem::path& binary) {
  const std::string bytes = readFile(binary);
  Linkage found;
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof header || bytes.compare(0, SELFMAG, ELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64)
    return found;
  std::memcpy(&header, bytes.data(), sizeof header);
  const auto section = [&](std::size_t i) {
    Elf64_Shdr s{};
    const std::size_t at = header.e_shoff + i * sizeof s;
    if (at + sizeof s <= bytes.size()) std::memcpy(&s, bytes.data() + at, sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    const auto text = [&](std::uint64_t offset) {
      const std::size_t at = strings.sh_offset + offset;
      return at < bytes.size() ? std::string(bytes.c_str() + at) : std::string();
    };
    for (std::size_t at = dynamic.sh_offset;
         at + sizeof(Elf64_Dyn) <= std::min<std::size_t>(bytes.size(),
                                                         dynamic.sh_offset + dynamic.sh_size);
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      std::memcpy(&entry, bytes.data() + at, sizeof entry);
      if (entry.d_tag == DT_NEEDED) found.needed.push_back(text(entry.d_un.d_val));
      if (entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) continue;
      std::istringstream list(text(entry.d_un.d_val) + ":");
      for (std::string folder; std::getline(list, folder, ':');) found.runPath.push_back(folder);
    }
  }
  return found;
}

// Puts into `folder` a file of garbage under the name of each library `binary` needs, and of
// the two every program of ours loads: a loader that looks in the folder a program is run in
// fails on them.
inline void plantFakeLibraries(const std::filesystem::path& folder,
                               const std::filesystem::path& binary) {
  std::vector<std::string> names = linkage(binary).needed;
  names.insert(names.end(), {"libstdc++.so.6", "libtag.so.2"});
  for (const std::string& name : names) {
    std::ofstream fake(folder / name, std::ios::binary);
    fake << "not a library\n";
  }
}

// Folders at fixed, compiled-in places under /tmp. Anyone may create a name there first, so
// the suite makes each folder itself and uses or removes only a real folder of its own: a link,
// a file or another user's folder planted at the place is refused, never followed.

// Why `place` is not a folder of ours ("" when it is), seen without following a link.
inline std::string notOurFolder(const std::string& place) {
  struct stat st {};
  if (lstat(place.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != geteuid())
    return "it belongs to user " + std::to_string(st.st_uid) + ", not to this one";
  return "";
}

// Removes `place` (no final slash) if it is a folder or file of ours; "" when it is gone, else
// why it is left alone.
inline std::string removeOurFolder(const std::string& place) {
  struct stat st {};
  if (lstat(place.c_str(), &st) != 0 && errno == ENOENT) return "";
  if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) {  // a test put a file in its place
    if (unlink(place.c_str()) != 0) return "cannot remove " + place + ": " + std::strerror(errno);
    return "";
  }
  if (std::string why = notOurFolder(place); !why.empty())
    return "will not remove " + place + ": " + why;
  // A test may have taken our own permissions away; the folder is ours, so this is no link.
  chmod(place.c_str(), 0700);
  std::error_code error;
  std::filesystem::remove_all(place, error);  // removes links inside, never their targets
  if (error) return "cannot remove " + place + ": " + error.message();
  return "";
}

// Makes `place` (no final slash) afresh as an empty folder of ours that every user may list,
// after removing a leftover of ours; "" when done, else why it refuses.
inline std::string makeOurFolder(const std::string& place) {
  if (std::string why = removeOurFolder(place); !why.empty()) return why;
  if (mkdir(place.c_str(), 0700) != 0) return "cannot make " + place + ": " + std::strerror(errno);
  if (std::string why = notOurFolder(place); !why.empty())
    return "will not use " + place + ": " + why;
  if (chmod(place.c_str(), 0755) != 0) return "cannot open " + place + " to all users";
  return "";
}

// The end-to-end tool's compiled-in folder, made empty before each test and removed after.
class E2EFolderTest : public ::testing::Test {
 public:
  inline static const std::string folder = E2E_FOLDER;  // ends in '/'
  // The folder's own name, without the final slash that would follow a link put there.
  inline static const std::string place = folder.substr(0, folder.size() - 1);

  // Makes the folder afresh; "" when done, else why the suite refuses to run.
  static std::string makeFolder() { return makeOurFolder(place); }
  // Removes the folder if it is ours; "" when it is gone, else why it was left alone.
  static std::string removeFolder() { return removeOurFolder(place); }

 protected:
  void SetUp() override { ASSERT_EQ(makeFolder(), ""); }
  void TearDown() override { EXPECT_EQ(removeFolder(), ""); }
};

// Whether files in `folder` can be dropped from memory (not on a tmpfs): a probe file is.
inline bool canEvictIn(const std::string& folder) {
  const std::filesystem::path probe = std::filesystem::path(folder) / ".evict-probe";
  touch(probe, std::string(1 << 16, 'p'));
  const bool evicted = evict(probe);
  std::filesystem::remove(probe);
  return evicted;
}

// The cold end-to-end tool's compiled-in folder, in the build tree, made empty before each
// test and removed after. Its tests drop files from memory; they skip only where the build
// tree's file system cannot.
class ColdFolderTest : public ::testing::Test {
 public:
  inline static const std::string folder = COLD_FOLDER;  // ends in '/'
  inline static const std::string place = folder.substr(0, folder.size() - 1);

 protected:
  void SetUp() override {
    ASSERT_EQ(makeOurFolder(place), "");
    if (!canEvictIn(place)) GTEST_SKIP() << "the build tree's file system keeps files in memory";
  }
  void TearDown() override { EXPECT_EQ(removeOurFolder(place), ""); }
};
