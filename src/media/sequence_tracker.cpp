#include "media/sequence_tracker.h"

#include <algorithm>

namespace kelvaron::media {
namespace {

// Beyond these distances the sender has started afresh, or the packet is a stray (RFC 3550 §A.1).
constexpr uint16_t max_dropout = 3000;
constexpr uint16_t max_misorder = 100;

}  // namespace

bool SequenceTracker::accept(uint16_t sequence) {
  if (std::exchange(restart_at_, std::nullopt) == sequence) end_stream();
  const auto ahead = static_cast<uint16_t>(sequence - highest_.value_or(sequence - 1));
  const auto behind = static_cast<uint16_t>(-ahead);
  if (behind <= max_misorder) {
    if (behind < missing_.size()) missing_.reset(behind);
    return false;
  }
  if (ahead > max_dropout) {
    restart_at_ = static_cast<uint16_t>(sequence + 1);
  } else {
    advance(ahead);
    highest_ = sequence;
  }
  return true;
}

void SequenceTracker::advance(size_t steps) {
  const size_t open_gaps = missing_.count() + steps - 1;
  missing_ <<= steps;
  for (size_t bit = 1; bit < std::min(steps, missing_.size()); ++bit) missing_.set(bit);
  lost_ += open_gaps - missing_.count();
}

void SequenceTracker::end_stream() {
  lost_ += missing_.count();
  missing_.reset();
  highest_.reset();
  restart_at_.reset();
}

}  // namespace kelvaron::media
