/*
 * Counts a search's adjacent steps through zeros in one direction; for each read reading() comes
 * first, then gave(), which judges the bytes by what reading() noted.
 */
#include "ZeroSteps.h"

#include <cstring>

#include "Tuning.h"

int ZeroSteps::follows(off_t start, std::size_t asked, std::size_t wanted) const {
  if (asked != tuning::searchStep || wanted != asked || !lastWasStep_ || !lastZeros_) return 0;
  const auto step = static_cast<off_t>(tuning::searchStep);
  // After a step at 4096, one at 5120 gives 1 and one at 3072 gives -1; turning round within a run
  // gives 0.
  const int direction = start == lastStart_ + step ? 1 : start + step == lastStart_ ? -1 : 0;
  return direction_ == 0 || direction == direction_ ? direction : 0;
}

bool ZeroSteps::mayStep(off_t start, std::size_t asked, std::size_t wanted) const {
  return inFull_ >= tuning::zeroStepsInFull && follows(start, asked, wanted) != 0;
}

void ZeroSteps::reading(off_t start, std::size_t asked, std::size_t wanted) {
  // Must precede the updates below: follows() compares with the previous read.
  pending_ = follows(start, asked, wanted);
  lastStart_ = start;
  lastWasStep_ = asked == tuning::searchStep && wanted == asked;
}

void ZeroSteps::gave(const char* bytes, std::size_t n) {
  // A zero first byte, and every byte equal to the next, means all are zero.
  lastZeros_ = lastWasStep_ && n == tuning::searchStep && bytes[0] == 0 &&
               std::memcmp(bytes, bytes + 1, n - 1) == 0;
  if (!lastZeros_) {
    inFull_ = 0;
    direction_ = 0;
  } else if (pending_ == 0) {  // the first step of a run
    inFull_ = 1;
    direction_ = 0;
  } else {
    ++inFull_;
    direction_ = pending_;
  }
}
