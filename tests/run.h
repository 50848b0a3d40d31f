#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures.h"

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `binary` through the shell, behind the command `prefix`; `output` is where its
// standard output goes (by default, into the outcome). A run that hangs is ended.
inline Outcome run(const std::string& binary, const std::string& output = "",
                   const std::string& prefix = "") {
  TempFolder scratch;
  const std::string out = output.empty() ? ">'" + scratch.text() + "/out'" : output;
  const std::string command = "timeout 300 " + prefix + " '" + binary + "' " + out + " 2>'" +
                              scratch.text() + "/err'";
  const int raw = std::system(command.c_str());
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return {status, readFile(scratch.path() / "out"), readFile(scratch.path() / "err")};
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
inline std::string withoutPrivileges() {
  return geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups" : "";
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
