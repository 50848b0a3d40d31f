#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include <taglib/tbytevector.h>

#include "Tuning.h"

// The bytes of a stream's extents (FetchPlanner says which they hold), each buffer room for
// the largest fetch: 2 * tuning::largestFetch bytes. Kept from one stream for the next.
class ExtentBuffers {
 public:
  ExtentBuffers() = default;
  ~ExtentBuffers();
  ExtentBuffers(const ExtentBuffers&) = delete;
  ExtentBuffers& operator=(const ExtentBuffers&) = delete;

  // The buffer of extent `slot`, which lives as long as this.
  char* at(int slot) {
    if (!data_[slot]) take(slot);
    return data_[slot].get();
  }
  // Room for a whole file of `size` bytes, to be written once: what is read from there is
  // given as a part of it (ByteVector::mid), not copied again. Not kept for the next file,
  // whose reading it would add to.
  char* whole(std::size_t size);
  // What was written there.
  const TagLib::ByteVector& whole() const { return whole_; }

 private:
  void take(int slot);
  std::array<std::unique_ptr<char[]>, tuning::extents> data_;
  TagLib::ByteVector whole_;
};
