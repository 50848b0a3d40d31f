#pragma once

#include <sys/wait.h>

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

