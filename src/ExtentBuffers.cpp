#include "ExtentBuffers.h"

#include <vector>

namespace {

// Buffers kept from one file for the next: allocating and freeing them for every file costs
// more than the library's own parsing of a small song.
std::vector<std::unique_ptr<char[]>>& spareBuffers() {
  static std::vector<std::unique_ptr<char[]>> spare;
  return spare;
}

}  // namespace

ExtentBuffers::~ExtentBuffers() {
  for (std::unique_ptr<char[]>& data : data_)
    if (data) spareBuffers().push_back(std::move(data));
}

char* ExtentBuffers::whole(std::size_t size) {
  if (wholeSize_ < size) {
    whole_.reset();  // before the next, so that the two are never held at once
    whole_.reset(new char[size]);
    wholeSize_ = size;
  }
  return whole_.get();
}

void ExtentBuffers::take(int slot) {
  std::vector<std::unique_ptr<char[]>>& spare = spareBuffers();
  if (spare.empty()) {
    data_[slot].reset(new char[2 * tuning::largestFetch]);
  } else {
    data_[slot] = std::move(spare.back());
    spare.pop_back();
  }
}
