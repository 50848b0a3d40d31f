// tagreport: lists the entries of one compiled-in music folder, then prints what TagLib
// reads from each of them.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "File.h"
#include "MusicFolder.h"  // made by the build from its TAGREPORT_MUSIC_FOLDER setting
#include "Tag.h"

namespace {

const char* const musicFolder = TAGREPORT_MUSIC_FOLDER;

void printBlock(const Metadata& m) {
  std::cout << "Artist: " << m.artist << "\nTitle: " << m.title << "\nAlbum: " << m.album
            << "\nTrack: " << m.track << "\nYear: " << m.year << "\nGenre: " << m.genre
            << "\nSamplerate: " << m.samplerate << "\nBitrate: " << m.bitrate
            << "\nFormat: " << m.format << "\nLength: " << m.length
            << "\n----------------------------------------------------------------------\n";
}

}  // namespace

int main() {
  Tag tag;
  File file;

  try {
    file.importFolder(std::string(musicFolder));
  } catch (const std::filesystem::filesystem_error& error) {
    std::cerr << "tagreport: cannot list " << musicFolder << ": " << error.code().message()
              << '\n';
    return 1;
  }

  for (const std::string& entry : file.entries) std::cout << entry << '\n';

  // A report nobody receives is not worth reading the rest of the folder for; stopping at
  // once also keeps the system's reason for the failed write in errno.
  for (const std::string& entry : file.entries) {
    if (!std::cout) break;
    tag.readTag(entry.c_str());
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
