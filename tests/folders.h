#pragma once

// Files and folders the tests make, read and remove.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include "fixtures.h"

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether `path` names a regular file, after following links.
inline bool isRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes a Unix socket named `name` in `folder`.
inline void makeSocket(const std::string& folder, const std::string& name) {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  const int back = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(fchdir(dir), 0);  // a relative name keeps within sun_path's limit
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(s);
  ASSERT_EQ(fchdir(back), 0);
  close(dir);
  close(back);
}

// Adds to the MP3 or FLAC song at `path` a front cover of `size` bytes, written by TagLib
// itself; the song reads as before.
inline void addCover(const std::string& path, std::size_t size) {
  TagLib::ByteVector image(static_cast<unsigned>(size), '\0');
  for (unsigned i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);
  if (std::filesystem::path(path).extension() == ".flac") {
    TagLib::FLAC::File song(path.c_str());
    auto* cover = new TagLib::FLAC::Picture;  // the file owns it
    cover->setType(TagLib::FLAC::Picture::FrontCover);
    cover->setMimeType("image/jpeg");
    cover->setData(image);
    song.addPicture(cover);
    EXPECT_TRUE(song.save()) << path;
  } else {
    TagLib::MPEG::File song(path.c_str());
    auto* cover = new TagLib::ID3v2::AttachedPictureFrame;  // the tag owns it
    cover->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    cover->setMimeType("image/jpeg");
    cover->setPicture(image);
    song.ID3v2Tag(true)->addFrame(cover);
    EXPECT_TRUE(song.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone)) << path;
  }
}

// Folders at fixed, compiled-in places under /tmp. Anyone may create a name there first, so
// the suite makes each folder itself and uses or removes only a real folder of its own: a link,
// a file or another user's folder planted at the place is refused, never followed.

// Why `place` is not a folder of ours ("" when it is), seen without following a link.
inline std::string notOurFolder(const std::string& place) {
  struct stat st {};
  if (lstat(place.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != geteuid())
    return "it belongs to user " + std::to_string(st.st_uid) + ", not to this one";
  return "";
}

// Removes `place` (no final slash) if it is a folder or file of ours; "" when it is gone, else
// why it is left alone.
inline std::string removeOurFolder(const std::string& place) {
  struct stat st {};
  if (lstat(place.c_str(), &st) != 0 && errno == ENOENT) return "";
  if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) {  // a test put a file in its place
    if (unlink(place.c_str()) != 0) return "cannot remove " + place + ": " + std::strerror(errno);
    return "";
  }
  if (std::string why = notOurFolder(place); !why.empty())
    return "will not remove " + place + ": " + why;
  // A test may have taken our own permissions away; the folder is ours, so this is no link.
  chmod(place.c_str(), 0700);
  std::error_code error;
  std::filesystem::remove_all(place, error);  // removes links inside, never their targets
  if (error) return "cannot remove " + place + ": " + error.message();
  return "";
}

// Makes `place` (no final slash) afresh as an empty folder of ours that every user may list,
// after removing a leftover of ours; "" when done, else why it refuses.
inline std::string makeOurFolder(const std::string& place) {
  if (std::string why = removeOurFolder(place); !why.empty()) return why;
  if (mkdir(place.c_str(), 0700) != 0) return "cannot make " + place + ": " + std::strerror(errno);
  if (std::string why = notOurFolder(place); !why.empty())
    return "will not use " + place + ": " + why;
  if (chmod(place.c_str(), 0755) != 0) return "cannot open " + place + " to all users";
  return "";
}

// An end-to-end test program has a tool and a folder of its own (tests/CMakeLists.txt).
#ifdef E2E_FOLDER
// The end-to-end tool's compiled-in folder, made empty before each test and removed after.
class E2EFolderTest : public ::testing::Test {
 public:
  inline static const std::string folder = E2E_FOLDER;  // ends in '/'
  // The folder's own name, without the final slash that would follow a link put there.
  inline static const std::string place = folder.substr(0, folder.size() - 1);

  // Makes the folder afresh; "" when done, else why the suite refuses to run.
  static std::string makeFolder() { return makeOurFolder(place); }
  // Removes the folder if it is ours; "" when it is gone, else why it was left alone.
  static std::string removeFolder() { return removeOurFolder(place); }

 protected:
  void SetUp() override { ASSERT_EQ(makeFolder(), ""); }
  void TearDown() override { EXPECT_EQ(removeFolder(), ""); }
};

#endif  // E2E_FOLDER

// Whether files in `folder` can be dropped from memory (not on a tmpfs): a probe file is.
inline bool canEvictIn(const std::string& folder) {
  const std::filesystem::path probe = std::filesystem::path(folder) / ".evict-probe";
  touch(probe, std::string(1 << 16, 'p'));
  const bool evicted = evict(probe);
  std::filesystem::remove(probe);
  return evicted;
}

#ifdef COLD_FOLDER
// The cold end-to-end tool's compiled-in folder, in the build tree, made empty before each
// test and removed after. Its tests drop files from memory; they skip only where the build
// tree's file system cannot.
class ColdFolderTest : public ::testing::Test {
 public:
  inline static const std::string folder = COLD_FOLDER;  // ends in '/'
  inline static const std::string place = folder.substr(0, folder.size() - 1);

 protected:
  void SetUp() override {
    ASSERT_EQ(makeOurFolder(place), "");
    if (!canEvictIn(place)) GTEST_SKIP() << "the build tree's file system keeps files in memory";
  }
  void TearDown() override { EXPECT_EQ(removeOurFolder(place), ""); }
};
#endif  // COLD_FOLDER
