#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <taglib/taglib.h>

#include "TestPaths.h"  // FIXTURE_AUDIO and the other paths, made by the build

// What TagLib reads from one committed audio fixture (made by fixtures/make-fixtures).
struct Expected {
  std::string name;
  std::string artist;
  std::string title;
  std::string album;
  unsigned track;
  unsigned year;
  std::string genre;
  unsigned samplerate;
  unsigned bitrate;
  std::string format;
  std::string length;  // as the report prints it
};

// Test names and failure messages show the fixture's name, not its bytes.
inline void PrintTo(const Expected& e, std::ostream* os) { *os << e.name; }

// Whether the TagLib the tests are built against is `major.minor.patch` or later: where the
// library's reading changed between releases, a fixture's values depend on it.
constexpr bool taglibAtLeast(int major, int minor, int patch = 0) {
  constexpr int built =
      (TAGLIB_MAJOR_VERSION * 1000 + TAGLIB_MINOR_VERSION) * 1000 + TAGLIB_PATCH_VERSION;
  return built >= (major * 1000 + minor) * 1000 + patch;
}

// TagLib reads Matroska from 2.2 on; before, the file is no audio to it.
inline Expected matroskaFixture() {
  if (!taglibAtLeast(2, 2)) return {"matroska.mka", "", "", "", 0, 0, "", 0, 0, "mka", "0"};
  // The album is tagged, but mkvtoolnix leaves out the target level 50 that marks it (the
  // format's default), and TagLib takes only an explicit 50 for the album.
  return {"matroska.mka", "Кино", "Группа крови", "",    1, 1988, "Пост-панк",
          22050,          42,     "mka",          "1023"};
}

inline const std::vector<Expected>& audioFixtures() {
  static const std::vector<Expected> fixtures = {
      {"accents.mp3", "Björk Guðmundsdóttir", "Jóga", "Homogenic", 3, 1997, "Electronic", 22050, 32,
       "mp3", "1071"},
      {"untagged.mp3", "", "", "", 0, 0, "", 22050, 32, "mp3", "1071"},
      {"cjk.flac", "坂本龍一", "戦場のメリークリスマス", "音楽図鑑", 7, 1983, "映画音楽", 22050,
       102, "flac", "1000"},
      {"vorbis.ogg", "Sigur Rós", "Hoppípolla", "Takk…", 2, 2005, "Post-rock", 22050, 10, "ogg",
       "1000"},
      {"opus.opus", "Zoë Keating", "Legions (Ελληνικά)", "Into the Trees", 4, 2010, "Classical",
       48000, 19, "opus", "1000"},
      // TagLib 2.3 rounds the MP4 bit rate once, where earlier releases rounded it twice.
      {"aac.m4a", "Mariza", "Ó Gente da Minha Terra", "Fado Curvo", 5, 2003, "Fado", 22050,
       taglibAtLeast(2, 3) ? 25u : 26u, "m4a", "1046"},
      {"riff.wav", "Café Tacvba", "Eres", "Cuatro Caminos", 1, 2003, "Rock en español", 22050, 353,
       "wav", "1000"},
      {"silence-999999.flac", "", "999999 samples", "", 0, 0, "", 1000, 0, "flac", "999999"},
      {"silence-1000000.flac", "", "1000000 samples", "", 0, 0, "", 1000, 0, "flac", "1e+06"},
      {"silence-1250000.flac", "", "1250000 samples", "", 0, 0, "", 1000, 0, "flac", "1.25e+06"},
      {"silence-1234567.flac", "", "1234567 samples", "", 0, 0, "", 1000, 0, "flac", "1.23457e+06"},
      matroskaFixture(),
  };
  return fixtures;
}

inline const Expected& fixture(const std::string& name) {
  for (const Expected& e : audioFixtures())
    if (e.name == name) return e;
  std::abort();
}

inline std::string fixturePath(const std::string& name) {
  return std::string(FIXTURE_AUDIO) + "/" + name;
}

// The block the report prints for an entry that cannot be read.
inline Expected freshRecord(const std::string& format) {
  return {"", "", "", "", 0, 0, "", 0, 0, format, "0"};
}

inline std::string reportBlock(const Expected& e) {
  return "Artist: " + e.artist + "\nTitle: " + e.title + "\nAlbum: " + e.album +
         "\nTrack: " + std::to_string(e.track) + "\nYear: " + std::to_string(e.year) +
         "\nGenre: " + e.genre + "\nSamplerate: " + std::to_string(e.samplerate) +
         "\nBitrate: " + std::to_string(e.bitrate) + "\nFormat: " + e.format +
         "\nLength: " + e.length +
         "\n----------------------------------------------------------------------\n";
}

// A real folder under the system's temp folder (or under `under`), removed with everything in
// it. The build tree is where a test's files can be evicted from memory: /tmp may be a tmpfs.
class TempFolder {
 public:
  explicit TempFolder(const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
    std::string pattern = (under / "tagreport-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string text() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Whether the first page of the file is in memory.
inline bool firstPageInMemory(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  void* map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return false;
  unsigned char resident = 0;
  const bool in = mincore(map, 4096, &resident) == 0 && (resident & 1) != 0;
  munmap(map, 4096);
  return in;
}

// Drops the file's pages from memory; false where the file system cannot (tmpfs).
inline bool evict(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  fdatasync(fd);  // dirty pages stay
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return !firstPageInMemory(path);
}

inline void touch(const std::filesystem::path& path, const std::string& content = "") {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// `text` as the page shows a folder: each byte outside printable ASCII as \xHH, in every locale.
inline std::string pageShown(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", b);
    shown += b >= 0x20 && b < 0x7f ? std::string(1, c) : escape;
  }
  return shown;
}

// ffmpeg's command that plays the M4A `part` `loops` times into fragments of 2 s, as DASH and
// streaming recorders write one, followed by `rest` (tags, the output's name).
inline std::vector<std::string> fragmentingRemux(const std::string& part, long long loops,
                                                 const std::vector<std::string>& rest = {}) {
  std::vector<std::string> argv = {"ffmpeg",
                                   "-nostdin",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-stream_loop",
                                   std::to_string(loops - 1),
                                   "-i",
                                   part,
                                   "-c",
                                   "copy",
                                   "-movflags",
                                   "+empty_moov+default_base_moof",
                                   "-frag_duration",
                                   "2000000"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}
