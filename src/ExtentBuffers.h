#pragma once

#include <array>
#include <memory>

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
  // A buffer of at least `size` bytes for a whole file, which lives as long as this.
  char* whole(std::size_t size);
  // That buffer, once asked for.
  const char* whole() const { return whole_.get(); }

 private:
  void take(int slot);
  std::array<std::unique_ptr<char[]>, tuning::extents> data_;
  std::unique_ptr<char[]> whole_;
  std::size_t wholeSize_ = 0;
};
