// What the escaping for a terminal costs on a report's own texts: each line of REPORT written
// to a stream that keeps nothing, as it is and through writeForTerminal (src/Terminal.cpp),
// passes of the whole report taken until each way has run at least MIN_SECONDS. Prints
// "lines plain_seconds_per_pass escaped_seconds_per_pass passes".
//   escape REPORT MIN_SECONDS
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "Terminal.h"

namespace {

// Counts what it is given, so that the writes cannot be left out, and keeps nothing.
class Sink : public std::streambuf {
 public:
  std::size_t bytes = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<std::size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    ++bytes;
    return c;
  }
};

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: escape REPORT MIN_SECONDS\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < report.size();) {
    const std::size_t end = std::min(report.find('\n', at), report.size());
    lines.push_back(std::string_view(report).substr(at, end - at));
    at = end + 1;
  }
  const double least = std::atof(argv[2]);
  Sink sink;
  std::ostream out(&sink);
  // Whole passes until the clock has moved on by at least `least`: never a time of zero.
  const auto timed = [&](bool escaped, long& passes) {
    const double start = now();
    double elapsed = 0;
    for (passes = 0; passes == 0 || elapsed < least; ++passes, elapsed = now() - start) {
      for (const std::string_view line : lines) {
        if (escaped)
          writeForTerminal(out, line);
        else
          out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.put('\n');
      }
    }
    return elapsed / static_cast<double>(passes);
  };
  long plainPasses = 0, escapedPasses = 0;
  timed(true, escapedPasses);  // warm-up
  const double plain = timed(false, plainPasses);
  const double escaped = timed(true, escapedPasses);
  std::cout << lines.size() << ' ' << plain << ' ' << escaped << ' '
            << std::min(plainPasses, escapedPasses) << ' ' << sink.bytes << '\n';
  return 0;
}
