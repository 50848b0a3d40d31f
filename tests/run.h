#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

// The end-to-end tool's compiled-in folder, made empty before each test and removed after.
class E2EFolderTest : public ::testing::Test {
 public:
  inline static const std::string folder = E2E_FOLDER;

 protected:
  void SetUp() override {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ignored;  // a test may have taken the folder away
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(folder);
  }
};
