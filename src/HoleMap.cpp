#include "HoleMap.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Tuning.h"

off_t HoleMap::holeEnd(off_t offset) {
  if (!mayHaveHoles_) return offset;
  if (offset >= holeStart_ && offset < holeStop_) return holeStop_;
  if (offset >= dataStart_ && offset < dataStop_) return offset;
  // Asked from a little before `offset`, and from further back while that finds a hole
  // throughout, so that a walk back through a long hole asks seldom.
  lookBack_ = offset < holeStart_ && offset >= holeStart_ - lookBack_
                  ? std::min<off_t>(2 * lookBack_, tuning::holeLookBackMost)
                  : tuning::holeLookBack;
  const off_t from = std::max<off_t>(0, offset - lookBack_);
  const off_t data = lseek(fd_, from, SEEK_DATA);
  if (data < 0 && errno != ENXIO) {  // holes cannot be told here: all of it is data
    mayHaveHoles_ = false;
    return offset;
  }
  if (data < 0 || data > offset) {  // none till `data`, or till the end of the file (ENXIO)
    holeStart_ = from;
    holeStop_ = data >= 0 ? data : std::min(size_, std::max<off_t>(0, lseek(fd_, 0, SEEK_END)));
    return std::max(offset, holeStop_);
  }
  const off_t dataEnd = lseek(fd_, data, SEEK_HOLE);
  if (dataEnd > offset) {
    dataStart_ = data;
    dataStop_ = dataEnd;
    return offset;
  }
  // Past that data: more data, or a hole from `offset` on.
  const off_t next = lseek(fd_, offset, SEEK_DATA);
  if (next == offset || (next < 0 && errno != ENXIO)) return offset;
  holeStart_ = offset;
  holeStop_ = next >= 0 ? next : std::min(size_, std::max<off_t>(0, lseek(fd_, 0, SEEK_END)));
  return std::max(offset, holeStop_);
}
