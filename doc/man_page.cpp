// Writes the man page from its template, with the facts that the program's own code holds: the
// folder shown by the terminal's rules, the read limits, and the version the build is of.
//   man_page TEMPLATE FOLDER_FILE DEFAULT_FOLDER_FILE OUTPUT
// The folder files hold the folders' bytes exactly (CMake writes them), so that no command line
// or make file rule touches them.
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "Terminal.h"
#include "Tuning.h"

namespace {

std::string readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "man_page: cannot read " << path << "\n";
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder as one line of roff text that shows it truly to every reader. man keeps one
// formatted copy of a page and serves it in every locale, converted to the reader's character
// set, where a character it lacks becomes `?` or a look-alike; so besides what the terminal
// rules escape, every byte outside ASCII is shown as \xHH too, the same in every locale.
std::string shownFolder(std::string_view folder) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string roff = "\\&";  // no byte of it can start a request
  for (const char c : escapedForTerminal(folder)) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': roff += "\\e"; break;
      case '-': roff += "\\-"; break;     // else a hyphen, or a minus sign in UTF-8
      case '\'': roff += "\\(aq"; break;  // else a closing quote
      case '`': roff += "\\(ga"; break;
      case '^': roff += "\\(ha"; break;
      case '~': roff += "\\(ti"; break;
      default:
        if (b < 0x80) {
          roff += c;  // escapedForTerminal leaves no control below 0x80
        } else {
          roff += "\\(rsx";
          roff += hex[b >> 4];
          roff += hex[b & 0xF];
        }
    }
  }
  return roff;
}

// A size as the page writes it: the count, an unbreakable space, the unit.
std::string size(off_t bytes) {
  static constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB"};
  int unit = 0;
  while (unit < 3 && bytes % 1024 == 0 && bytes >= 1024) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + "\\ " + units[unit];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: man_page TEMPLATE FOLDER_FILE DEFAULT_FOLDER_FILE OUTPUT\n";
    return 2;
  }
  const std::string page = readWhole(argv[1]);
  const auto value = [&](std::string_view name) -> std::string {
    if (name == "FOLDER") return shownFolder(readWhole(argv[2]));
    if (name == "DEFAULT_FOLDER") return shownFolder(readWhole(argv[3]));
    if (name == "READ_LIMIT") return size(tuning::readLimit);
    if (name == "SCAN_LIMIT") return size(tuning::scanLimit);
    if (name == "SHORT_READ") return size(tuning::largestFetch);
    if (name == "ZEROS_IN_FULL")
      return size(static_cast<off_t>(tuning::zeroStepsInFull * tuning::searchStep));
    if (name == "AHEAD_WHOLE") return size(tuning::prefetchWhole);
    if (name == "AHEAD_HEAD") return size(tuning::prefetchHead);
    if (name == "AHEAD_TAIL") return size(tuning::prefetchTail);
    if (name == "TERMINAL_INTERVAL")
      return std::to_string(tuning::terminalInterval.count()) + "\\ ms";
    if (name == "VERSION") return TAGREPORT_VERSION;
    std::cerr << "man_page: " << argv[1] << " names @" << name << "@, which it does not know\n";
    std::exit(1);
  };
  std::string out;
  for (std::size_t at = 0; at < page.size();) {
    const std::size_t open = page.find('@', at);
    const std::size_t close = open == std::string::npos ? open : page.find('@', open + 1);
    if (close == std::string::npos) {
      out.append(page, at, std::string::npos);
      break;
    }
    out.append(page, at, open - at);
    out += value(std::string_view(page).substr(open + 1, close - open - 1));
    at = close + 1;
  }
  std::ofstream file(argv[4], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::cerr << "man_page: cannot write " << argv[4] << "\n";
    return 1;
  }
  return 0;
}
