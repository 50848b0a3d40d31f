#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// One regular file opened for reading: only when it is a regular file (after following links),
// and only the file that was looked at, never a pipe, socket or device put at the name.
// Where /proc is not mounted, this holds only for what is read: the name is opened a second
// time, and what was put there in between is then opened (without waiting, and never as a
// controlling terminal) and closed unread, unless it is the same regular file.
class CheckedFile {
 public:
  // `checked`, when given: and only if the file is still the one it describes (device and
  // inode).
  CheckedFile(const char* path, const struct stat* checked);
  ~CheckedFile();
  // None opened.
  CheckedFile() = default;
  // Handed on: the one moved from holds nothing after.
  CheckedFile(CheckedFile&& other) noexcept;
  CheckedFile& operator=(CheckedFile&& other) noexcept;
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;

  // -1 when the file was not opened.
  int fd() const { return fd_; }
  off_t size() const { return size_; }
  // Fewer blocks than its size needs: it may have holes.
  bool mayHaveHoles() const { return mayHaveHoles_; }

 private:
  void close();

  int pathFd_ = -1;
  int fd_ = -1;
  off_t size_ = 0;
  bool mayHaveHoles_ = false;
};
