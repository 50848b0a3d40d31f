#include "ReadBudget.h"

#include <algorithm>
#include <iterator>

#include "Tuning.h"

std::size_t ReadBudget::allow(off_t offset, std::size_t length, bool scan) {
  const off_t end = offset + static_cast<off_t>(length);
  // Each limit counts what is new.
  off_t left = std::min(tuning::readLimit - counted_,
                        scan ? tuning::scanLimit - scanned_ : tuning::readLimit);
  const off_t before = left;
  // The first part given so far that reaches `offset`, or else the first one after it.
  auto part = given_.upper_bound(offset);
  if (part != given_.begin() && std::prev(part)->second >= offset) --part;
  const auto first = part;
  off_t at = offset;
  while (at < end) {
    if (part != given_.end() && part->first <= at) {  // given before: free
      at = std::max(at, std::min(end, part->second));
      ++part;
      continue;
    }
    const off_t gap = (part == given_.end() ? end : std::min(end, part->first)) - at;
    const off_t take = std::min(gap, left);
    left -= take;
    at += take;
    if (take < gap) break;
  }
  counted_ += before - left;
  if (scan) scanned_ += before - left;
  if (at < end) ended_ = true;
  if (at == offset) return 0;

  // Record [offset, at), merged with the parts it reaches.
  auto merged = first;
  if (merged == given_.end() || merged->first > offset)
    merged = given_.emplace_hint(first, offset, at);
  auto next = std::next(merged);
  merged->second = std::max(merged->second, at);
  while (next != given_.end() && next->first <= merged->second) {
    merged->second = std::max(merged->second, next->second);
    next = given_.erase(next);
  }
  return static_cast<std::size_t>(at - offset);
}
