// tagreport: lists the entries of one compiled-in music folder, then prints what TagLib
// reads from each of them.

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "File.h"
#include "MusicFolder.h"
#include "ReadAhead.h"
#include "ReadStream.h"
#include "Tag.h"
#include "Terminal.h"
#include "Tuning.h"

namespace {

// Whether standard output is a terminal, asked once: there, what the files hold is shown
// without letting it drive the terminal (Terminal.h).
bool onTerminal = false;

FolderText shown(std::string_view text) { return {text, onTerminal}; }

// On a terminal the C library writes each line as it ends, and each write goes through the
// kernel's terminal code. There the report goes out in large writes instead, and also at the
// end of a block once the interval has passed since the last such write, so that a person sees
// the blocks come: a block waits at most the interval and the reading of one entry more. The
// clock is read at block ends only; the program has no timer and no signal to wait on.
class TerminalOutput {
 public:
  void start() {
    static char buffer[tuning::terminalBuffer];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  }
  // A block, or the listing, has just been written.
  void blockEnded() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastWrite < tuning::terminalInterval) return;
    lastWrite = now;
    std::cout.flush();
  }

 private:
  std::chrono::steady_clock::time_point lastWrite;  // the first block end writes at once
};

void printBlock(const Metadata& m) {
  // A TagLib text is written as its UTF-8, which is what the library's own << writes.
  std::cout << "Artist: " << shown(m.artist.to8Bit(true))
            << "\nTitle: " << shown(m.title.to8Bit(true))
            << "\nAlbum: " << shown(m.album.to8Bit(true)) << "\nTrack: " << m.track
            << "\nYear: " << m.year << "\nGenre: " << shown(m.genre.to8Bit(true))
            << "\nSamplerate: " << m.samplerate << "\nBitrate: " << m.bitrate
            << "\nFormat: " << shown(m.format) << "\nLength: " << m.length
            << "\n----------------------------------------------------------------------\n";
}

}  // namespace

int main() {
  mallopt(M_MMAP_THRESHOLD, tuning::mmapThreshold);
  mallopt(M_TRIM_THRESHOLD, tuning::trimThreshold);

  onTerminal = isatty(STDOUT_FILENO) == 1;
  TerminalOutput terminal;
  if (onTerminal) terminal.start();
  Tag tag;
  File file;

  try {
    file.importFolder(std::string(musicFolder));
  } catch (const std::filesystem::filesystem_error& error) {
    std::cerr << "tagreport: cannot list " << musicFolder << ": " << error.code().message() << '\n';
    return 1;
  }

  for (const std::string& entry : file.entries) std::cout << shown(entry) << '\n';
  if (onTerminal) terminal.blockEnded();

  FolderAhead ahead(file.entries);
  for (std::size_t i = 0; i < file.entries.size(); ++i) {
    // A report nobody receives is not worth reading the rest of the folder for; stopping at
    // once also keeps the system's reason for the failed write in errno.
    if (!std::cout) break;
    if (const std::unique_ptr<ReadStream> opened = ahead.take(i))
      tag.readTag(*opened, file.entries[i].c_str());
    else
      tag.readTag(file.entries[i].c_str());
    ahead.after(i, tag.waitedForDisk());
    printBlock(tag.getMetadata());
    if (onTerminal) terminal.blockEnded();
  }

  if (std::cout) {
    errno = 0;
    std::cout.flush();
  }
  if (!std::cout) {
    const int reason = errno;
    std::cerr << "tagreport: write error";
    if (reason != 0) std::cerr << ": " << std::strerror(reason);
    std::cerr << '\n';
    return 1;
  }
  return 0;
}
