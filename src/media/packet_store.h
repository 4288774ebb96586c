#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/audio_frame.h"

namespace kelvaron::media {

/// A packet of audio placed on the jitter buffer's time line and not played yet, with its sequence number and time
/// stamp unwrapped, and the length that the sender gave it.
struct WaitingPacket {
  int64_t sequence;
  int64_t start;  // Its place on the time line, in samples.
  int64_t timestamp;
  int64_t length;
  int64_t kept;  // Of its samples, those still in the store, not written over by a later packet.
};

/// What one frame of the time line held when it was played.
struct PlayedFrame {
  AudioFrame samples;
  std::bitset<frame_samples> heard;  // The samples that came; the others are 0.
};

/// The jitter buffer's time line: a ring of samples that packets are written into at the places they are given, that
/// frames are played from, and the packets whose audio waits there, in order of sequence number. It keeps what it is
/// given and says what became of it; where a packet goes and what a gap means are its owner's concern. One loop only.
class PacketStore {
 public:
  /// Places, in samples: more than the longest backlog and the longest packet.
  static constexpr size_t ring_size = 4096;

  /// The place of the next sample to play.
  [[nodiscard]] int64_t play_point() const { return play_; }
  /// Just after the latest sample written.
  [[nodiscard]] int64_t written_end() const { return written_end_; }

  [[nodiscard]] bool has_waiting() const { return !waiting_.empty(); }
  /// Far more packets than the longest backlog holds: a flood within one tick.
  [[nodiscard]] bool is_full() const;
  [[nodiscard]] bool holds(int64_t sequence) const;
  /// The packets waiting whose sequence numbers lie strictly between the two.
  [[nodiscard]] int64_t count_waiting_between(int64_t after, int64_t before) const;

  /// Writes the packet's audio from its start on, and keeps it waiting. Gives the packets waiting whose audio it wrote
  /// over entirely: they will never be played, and no longer wait.
  std::vector<int64_t> write(WaitingPacket packet, std::span<const int16_t> samples);

  /// The frame at the play point, which then moves a frame on.
  PlayedFrame play_frame();
  /// Moves the play point to `until`; what lay before it unplayed is gone.
  void skip_to(int64_t until);
  /// Forgets every sample not played yet; the packets still wait, to be taken as passed.
  void drop_unplayed();
  /// Moves what waits to be played `by` samples later.
  void put_back_waiting(int64_t by);

  /// Whether audio that came is still to be played: at most the depth and a frame, but after a burst.
  [[nodiscard]] bool holds_audio() const;
  /// Whether any of the frame that begins there has come.
  [[nodiscard]] bool holds_audio_at(int64_t frame_start) const;

  /// Moves into `passed`, in order, the packets waiting whose place lies before `until`.
  void take_passed(int64_t until, std::vector<WaitingPacket>& passed);

 private:
  static size_t slot_of(int64_t at) { return static_cast<size_t>(at) % ring_size; }

  /// One sample of the packet whose sequence number ends in `owner` is written over at `at`. Gives its sequence
  /// number when that was the last of its samples.
  std::optional<int64_t> write_over(uint16_t owner, int64_t at);

  std::array<int16_t, ring_size> ring_{};
  std::bitset<ring_size> filled_;
  std::array<uint16_t, ring_size> owner_{};  // By place, the sequence number's low bits of what was written there.
  int64_t play_ = 0;
  int64_t written_end_ = 0;
  std::vector<WaitingPacket> waiting_;
};

}  // namespace kelvaron::media
