#pragma once

#include <array>
#include <optional>

#include "media/packet_store.h"

namespace kelvaron::media {

/// Where the jitter buffer puts each packet of audio on its time line, and when it leaves a frame out to bring the
/// delay back down to the depth. It decides from what the store holds; the buffer acts. One loop only.
class PlacementPolicy {
 public:
  /// How far the first packet of a stream lies ahead of what is being played. A tick adds 0 to 20 ms to that.
  static constexpr Duration depth = 40ms;

  /// Beyond this the sender has sent a burst after a stall: the oldest audio is skipped. A delay over the depth, as
  /// a stall or a sender whose clock is faster than ours leaves, comes back down to it within a second or two.
  static constexpr Duration longest_backlog = depth + 120ms;

  struct Placement {
    int64_t start;         // Its place on the time line.
    int64_t put_back = 0;  // How far what waits is first moved later, to make room for it.
  };

  /// Where a stream that begins, or whose time stamps have jumped, goes: after all that was written, and a depth
  /// ahead of what is being played.
  [[nodiscard]] static int64_t fresh_start(const PacketStore& store);

  /// For a packet whose time stamp puts it at `stamped`; nothing when its time is over.
  [[nodiscard]] static std::optional<Placement> place(int64_t stamped, int64_t length, const PacketStore& store);

  /// Where the play point moves to before a packet that ends at `end` is written, when the backlog would be too long.
  [[nodiscard]] static std::optional<int64_t> backlog_cut(int64_t end, const PacketStore& store);

  /// Once a tick, before its frame is played: whether that frame is left out.
  bool leaves_out_next_frame(const PacketStore& store);

 private:
  static constexpr size_t trim_window = 50;  // Ticks over which the delay must have stayed too long.
  static constexpr int trim_every = 5;       // Ticks between two frames left out.
  static constexpr int trim_patience = 50;   // Ticks that a trim may wait for a frame that holds no audio.

  /// A packet that comes after its place has been played.
  static std::optional<Placement> place_late(int64_t late, const PacketStore& store);
  /// Whether a frame too many is left out now, rather than where a packet never came.
  bool trims_now(int64_t excess, const PacketStore& store);

  std::array<int64_t, trim_window> leads_{};  // What lay ahead of the play point at each of the last ticks.
  size_t ticks_ = 0;
  int since_trim_ = 0;
  bool trim_due_ = false;  // The delay has stayed a frame too long: a frame is to be left out.
  int trim_waited_ = 0;    // Ticks that the due trim has waited for a frame without audio.
};

}  // namespace kelvaron::media
