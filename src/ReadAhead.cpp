#include "ReadAhead.h"

#include <algorithm>

#include "ReadStream.h"
#include "Tuning.h"

void ReadAhead::after(std::size_t i, bool waited) {
  waits_ = waited ? waits_ + 1 : 0;
  if (waits_ >= 2 && !asking_) {
    asking_ = true;
    inMemory_ = 0;
  }
  asked_ = std::max(asked_, i + 1);
  if (!asking_ || asked_ >= i + 1 + tuning::refillBelow) return;
  while (asking_ && asked_ < std::min(entries_, i + 1 + tuning::filesAhead)) {
    inMemory_ = ask_(asked_++) ? inMemory_ + 1 : 0;
    if (inMemory_ >= tuning::inMemoryToStop) asking_ = false;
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

FolderAhead::FolderAhead(const std::vector<std::string>& entries)
    : entries_(entries), ahead_(entries.size(), [this](std::size_t i) {
        auto stream = std::make_unique<ReadStream>(entries_[i].c_str());
        const bool inMemory = stream->prefetch();
        opened_.emplace(i, std::move(stream));
        return inMemory;
      }) {}

FolderAhead::~FolderAhead() = default;

std::unique_ptr<ReadStream> FolderAhead::take(std::size_t i) {
  const auto it = opened_.find(i);
  if (it == opened_.end()) return nullptr;
  std::unique_ptr<ReadStream> stream = std::move(it->second);
  opened_.erase(it);
  return stream;
}
