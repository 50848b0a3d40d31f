#pragma once

// Runs under strace, and the system calls read back from their traces.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "folders.h"
#include "runner.h"

// The command prefix for a run under strace, writing its trace to `trace`, with the system
// calls `calls` (as strace's -e trace= takes them): -y shows the path behind each descriptor,
// -xx writes every string in hex, so that any byte of a name reads back (tracedCalls).
// LeakSanitizer cannot run under ptrace; the sanitizer build checks leaks elsewhere.
inline Command underStrace(const std::string& trace, const std::string& calls) {
  return {"env",
          "ASAN_OPTIONS=detect_leaks=0",
          "strace",
          "-f",
          "-qq",
          "-y",
          "-xx",
          "-e",
          "trace=" + calls,
          "-o",
          trace};
}

// One finished system call of a trace written through underStrace.
struct TracedCall {
  std::string name;    // openat, fadvise64, ...
  std::string fdPath;  // the path behind its first argument, a descriptor ("" if none)
  std::string path;    // its first string argument, decoded
  std::string args;    // the arguments as strace wrote them, strings still in hex
  long result = -1;
  std::string error;       // the errno name a failed call gave ("EAGAIN"), "" if none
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

// The calls of `trace`. A call that another thread's or process's split in two (its start
// "<unfinished ...>", its end "<... NAME resumed>" on a later line) is put together again.
inline std::vector<TracedCall> tracedCalls(const std::filesystem::path& trace) {
  std::vector<TracedCall> calls;
  std::map<std::string, std::string> unfinished;  // each process's split call, by its number
  std::istringstream lines(readFile(trace));
  for (std::string line; std::getline(lines, line);) {
    const std::string pid = line.substr(0, line.find_first_not_of("0123456789"));
    const std::string cut = " <unfinished ...>";
    if (line.size() > cut.size() && line.compare(line.size() - cut.size(), cut.size(), cut) == 0) {
      unfinished[pid] = line.substr(0, line.size() - cut.size());
      continue;
    }
    const std::size_t mark = line.find_first_not_of(' ', pid.size());
    const std::size_t resumed = line.find(" resumed>");
    if (mark != std::string::npos && line.compare(mark, 5, "<... ") == 0 &&
        resumed != std::string::npos) {
      const auto start = unfinished.find(pid);
      if (start == unfinished.end()) continue;
      line = start->second + line.substr(resumed + 9);
      unfinished.erase(start);
    }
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
    if (call.result < 0 && result.rfind("-1 E", 0) == 0)
      call.error = result.substr(3, result.find(' ', 3) - 3);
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
