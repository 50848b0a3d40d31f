#include "ZeroSteps.h"

#include <cstring>

#include "Tuning.h"

void ZeroSteps::gave(const char* bytes, std::size_t n) {
  // Only short reads take part: the searches' steps.
  lastZeros_ = n > 0 && n <= tuning::largestFetch && bytes[0] == 0 &&
               std::memcmp(bytes, bytes + 1, n - 1) == 0;
}
