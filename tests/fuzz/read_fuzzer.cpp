// Feeds arbitrary bytes to the reader under several audio names, and reads every field of
// the record the way the report does.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "Tag.h"

namespace {

const char* const types[] = {"mp3", "flac", "ogg", "opus", "m4a", "wav"};

// Each input is removed once read; the folder goes when the process exits normally (a crash
// leaves it, in the scratch folder scripts/fuzz removes).
std::string scratchFolder() {
  static std::string folder =
      (std::filesystem::temp_directory_path() / "tagreport-fuzz-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) std::abort();
  std::atexit([] { rmdir(folder.c_str()); });
  return folder + "/input.";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string base = scratchFolder();
  std::string previous;
  for (const char* type : types) {
    const std::string path = base + type;
    if (previous.empty()) {
      FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
    } else if (std::rename(previous.c_str(), path.c_str()) != 0) {
      std::abort();
    }
    previous = path;

    Tag tag;
    tag.readTag(path.c_str());
    const Metadata m = tag.getMetadata();
    std::ostringstream block;
    block << m.artist << m.title << m.album << m.track << m.year << m.genre << m.samplerate
          << m.bitrate << m.format << m.length << m.spareText << m.spareList.size();
  }
  std::remove(previous.c_str());
  return 0;
}
