// tagreport: lists the entries of one compiled-in music folder, then prints what TagLib
// reads from each of them.

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "File.h"
#include "MusicFolder.h"
#include "ReadAhead.h"
#include "ReadStream.h"
#include "Tag.h"
#include "Terminal.h"
#include "TerminalWriter.h"
#include "Tuning.h"

namespace {

// Whether standard output is a terminal, asked once: there, what the files hold is shown
// without letting it drive the terminal (Terminal.h).
bool onTerminal = false;

FolderText shown(std::string_view text) { return {text, onTerminal}; }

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
  // There the report goes out in large writes, from a thread of its own (TerminalWriter.h).
  std::optional<TerminalWriter> terminal;
  if (onTerminal) terminal.emplace(std::cout, STDOUT_FILENO);
  Tag tag;
  File file;

  try {
    file.importFolder(std::string(musicFolder));
  } catch (const std::filesystem::filesystem_error& error) {
    std::cerr << "tagreport: cannot list " << musicFolder << ": " << error.code().message() << '\n';
    return 1;
  }

  for (const std::string& entry : file.entries) std::cout << shown(entry) << '\n';
  if (terminal) terminal->blockEnded();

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
    if (terminal) terminal->blockEnded();
  }

  if (std::cout) {
    errno = 0;
    std::cout.flush();  // which on a terminal waits for every write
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
