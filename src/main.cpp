// tagreport: lists the entries of one compiled-in music folder, then prints what TagLib
// reads from each of them.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "File.h"
#include "MusicFolder.h"
#include "Tag.h"
#include "Terminal.h"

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

// Once two files in a row have had to wait for the disk, the next few are asked for ahead, so
// that the disk works while the library parses; a folder in memory, or one with only a few
// files on the disk, costs nothing more. Asking stops again once that many files in a row were
// in memory already. No entry is asked for twice.
class ReadAhead {
 public:
  // Entry `i` has just been read; `waited` says whether it came from the disk.
  void after(std::size_t i, bool waited, const std::vector<std::string>& entries) {
    waits = waited ? waits + 1 : 0;
    if (waits >= 2 && !asking) {
      asking = true;
      inMemory = 0;
    }
    for (asked = std::max(asked, i + 1);
         asking && asked < std::min(entries.size(), i + 1 + ahead);) {
      inMemory = Tag::prefetch(entries[asked++].c_str()) ? inMemory + 1 : 0;
      if (inMemory >= ahead) asking = false;
    }
  }

 private:
  static constexpr std::size_t ahead = 8;
  bool asking = false;
  std::size_t waits = 0;     // how many files in a row had to wait
  std::size_t asked = 0;     // the entries before this index have been asked for
  std::size_t inMemory = 0;  // of the last ones asked for, how many in a row needed nothing
};

}  // namespace

int main() {
  // TagLib allocates and frees a buffer the size of each tag and cover it reads. Left to its
  // defaults, glibc maps and unmaps the large ones and hands memory back after each file, so
  // the same pages fault in again file after file.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  onTerminal = isatty(STDOUT_FILENO) == 1;
  Tag tag;
  File file;

  try {
    file.importFolder(std::string(musicFolder));
  } catch (const std::filesystem::filesystem_error& error) {
    std::cerr << "tagreport: cannot list " << musicFolder << ": " << error.code().message()
              << '\n';
    return 1;
  }

  for (const std::string& entry : file.entries) std::cout << shown(entry) << '\n';

  ReadAhead readAhead;
  for (std::size_t i = 0; i < file.entries.size(); ++i) {
    // A report nobody receives is not worth reading the rest of the folder for; stopping at
    // once also keeps the system's reason for the failed write in errno.
    if (!std::cout) break;
    tag.readTag(file.entries[i].c_str());
    readAhead.after(i, tag.waitedForDisk(), file.entries);
    printBlock(tag.getMetadata());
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
