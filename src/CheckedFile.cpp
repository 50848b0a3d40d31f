#include "CheckedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

// This process's descriptors as a folder: opening one of its names opens exactly the file that
// descriptor refers to, whatever lies at the path by then. -1 where /proc is not mounted.
int descriptorFolder() {
  static const int folder = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return folder;
}

// Opens for reading the file that `pathFd` (an O_PATH descriptor) refers to.
int reopen(int descriptors, int pathFd) {
  char name[16];
  char* end = name + sizeof name;
  *--end = '\0';
  unsigned n = static_cast<unsigned>(pathFd);
  do *--end = static_cast<char>('0' + n % 10);
  while ((n /= 10) != 0);
  return openat(descriptors, end, O_RDONLY | O_NOCTTY | O_CLOEXEC);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Opening a device can have effects of its own, and a pipe would block: the file is looked at
// through a descriptor that opens nothing (O_PATH), and only a regular file is then opened
// for reading, through that descriptor, so what is read is what was looked at.
CheckedFile::CheckedFile(const char* path, const struct stat* checked) {
  const int descriptors = descriptorFolder();  // opened first, so ours come out neighbours
  pathFd_ = open(path, O_PATH | O_CLOEXEC);
  if (pathFd_ < 0) return;
  struct stat seen;
  if (fstat(pathFd_, &seen) != 0 || !S_ISREG(seen.st_mode) ||
      (checked != nullptr && (!S_ISREG(checked->st_mode) || !sameFile(seen, *checked))))
    return;
  int fd;
  if (descriptors >= 0) {
    fd = reopen(descriptors, pathFd_);
  } else {
    // Without /proc, the name is opened again and must still be that file. Whatever was put
    // there in between is opened too (O_NONBLOCK keeps a pipe from blocking the open, O_NOCTTY
    // a terminal from becoming ours), but never read.
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened;
    if (fd >= 0 &&
        (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !sameFile(opened, seen))) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return;
  fd_ = fd;
  size_ = seen.st_size;
  mayHaveHoles_ = seen.st_blocks * 512 < seen.st_size;  // else lseek would find none
}

CheckedFile::CheckedFile(CheckedFile&& other) noexcept { *this = std::move(other); }

CheckedFile& CheckedFile::operator=(CheckedFile&& other) noexcept {
  if (this != &other) {
    close();
    pathFd_ = std::exchange(other.pathFd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    mayHaveHoles_ = std::exchange(other.mayHaveHoles_, false);
  }
  return *this;
}

CheckedFile::~CheckedFile() { close(); }

void CheckedFile::close() {
  // Both descriptors are usually neighbours, and go in one call.
  if (fd_ != pathFd_ + 1 || pathFd_ < 0 || close_range(pathFd_, fd_, 0) != 0) {
    if (fd_ >= 0) ::close(fd_);
    if (pathFd_ >= 0) ::close(pathFd_);
  }
  pathFd_ = fd_ = -1;
}
