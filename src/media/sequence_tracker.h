#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <utility>

namespace kelvaron::media {

/// Follows the sequence numbers of one RTP stream, to tell new packets from old ones and to count those that never
/// came. A gap is only counted once reordering can no longer explain it, since a count cannot be taken back.
class SequenceTracker {
 public:
  /// How many packets may overtake one before it counts as lost.
  static constexpr size_t reorder_window = 16;

  /// False for a repeat, and for a packet that a later one has overtaken.
  bool accept(uint16_t sequence);

  /// The stream is over: its open gaps are losses, and the next packet begins another.
  void end_stream();

  /// The losses since the last call.
  uint64_t take_lost() { return std::exchange(lost_, 0); }

 private:
  void advance(size_t steps);

  std::optional<uint16_t> highest_;
  std::bitset<reorder_window + 1> missing_;  // Bit n stands for highest_ - n.
  std::optional<uint16_t> restart_at_;       // What must come next to confirm a jump.
  uint64_t lost_ = 0;
};

}  // namespace kelvaron::media
