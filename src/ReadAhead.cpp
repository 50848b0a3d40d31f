#include "ReadAhead.h"

#include <algorithm>

#include "Tuning.h"

void ReadAhead::after(std::size_t i, bool waited) {
  waits_ = waited ? waits_ + 1 : 0;
  if (waits_ >= 2 && !asking_) {
    asking_ = true;
    inMemory_ = 0;
  }
  for (asked_ = std::max(asked_, i + 1);
       asking_ && asked_ < std::min(entries_, i + 1 + tuning::filesAhead);) {
    inMemory_ = ask_(asked_++) ? inMemory_ + 1 : 0;
    if (inMemory_ >= tuning::filesAhead) asking_ = false;
  }
}

ReadAhead::Ranges ReadAhead::bytesOf(off_t size) {
  Ranges r;
  if (size <= tuning::prefetchWhole) {
    r.range[r.count++] = {0, size};
    return r;
  }
  r.range[r.count++] = {0, tuning::prefetchHead};
  r.range[r.count++] = {size - tuning::prefetchTail, tuning::prefetchTail};
  return r;
}
