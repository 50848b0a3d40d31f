// The least program that does tagreport's work, written plainly, as the benchmark's floor:
// list the folder given as the argument, stat each entry, read each regular file read-only
// through TagLib, print the same bytes.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tfilestream.h>

// Works in three passes: it gathers the paths, prints them all as a list, then prints one record
// per path in the same order. Exits with 2 on a wrong argument count and 1 when the folder cannot
// be opened.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 1;
  std::vector<std::string> paths;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Joined with no slash between, so the argument must end in one: "music/" and "a.mp3" give
    // "music/a.mp3".
    paths.push_back(folder + e->d_name);
  }
  closedir(dir);

  for (const std::string& p : paths) std::cout << p << '\n';
  for (const std::string& p : paths) {
    // Fresh for each path, so an entry that is no regular file, or that TagLib cannot read, still
    // prints a record, with empty texts and zeros.
    TagLib::String artist, title, album, genre;
    unsigned track = 0, year = 0, samplerate = 0, bitrate = 0;
    double length = 0;
    struct stat st;
    // stat follows links, so a link to a regular file is read too.
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Declared before `ref`, which uses it without owning it, so it is destroyed after `ref`.
      TagLib::FileStream stream(p.c_str(), true);
      TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
      if (!ref.isNull()) {
        if (TagLib::Tag* t = ref.tag()) {
          artist = t->artist();
          title = t->title();
          album = t->album();
          track = t->track();
          year = t->year();
          genre = t->genre();
        }
        if (TagLib::AudioProperties* a = ref.audioProperties()) {
          samplerate = a->sampleRate();
          bitrate = a->bitrate();
          length = a->lengthInMilliseconds();
        }
      }
    }
    const std::size_t slash = p.rfind('/');
    // The first search only tells whether the last name has a dot; if so, the path's last dot lies
    // in that name. "a.b/c.d.mp3" gives "mp3", "a.b/c" nothing.
    const std::size_t dot =
        p.find('.', slash + 1) == std::string::npos ? std::string::npos : p.rfind('.');
    const std::string format = dot == std::string::npos ? "" : p.substr(dot + 1);
    // `length` is a double in the stream's default six digits: 215000 prints as is, 1234567 as
    // 1.23457e+06, so another type would change the bytes.
    std::cout << "Artist: " << artist << "\nTitle: " << title << "\nAlbum: " << album
              << "\nTrack: " << track << "\nYear: " << year << "\nGenre: " << genre
              << "\nSamplerate: " << samplerate << "\nBitrate: " << bitrate
              << "\nFormat: " << format << "\nLength: " << length
              << "\n----------------------------------------------------------------------\n";
  }
  return 0;
}
