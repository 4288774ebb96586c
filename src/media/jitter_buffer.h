#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/audio_frame.h"

namespace kelvaron::media {

/// Puts the caller's audio back in time. The network delays packets unevenly, reorders and loses them; downstream
/// wants one frame every 20 ms, with nothing compressed and no hole. Each packet is placed by its RTP timestamp on
/// the buffer's own time line, a depth behind the first one; every tick takes the next frame from there, and a
/// frame that has not come by then is concealed: the last frame heard, faded out, then silence. A packet whose
/// place has already been played is dropped, unless it is at most a frame late: then what waits is put back for it. A
/// delay that has grown past the depth is brought back down to it, a frame at a time.
///
/// A packet of audio that is never played, whether it never came, came too late, was skipped or was written over by
/// one placed after it, is counted lost once. A gap counts once a later packet has been played, since until then what
/// is missing may still come. Packets without audio (key presses, comfort noise) take sequence numbers but no place in
/// time: they move nothing that is played, make no audio count as late, and are never lost, whenever they come. Where
/// the audio on either side of a gap joins up, what is missing carried none.
///
/// It does no I/O and reads no clock: the send ticks, which run on the call's clock, are its time. One loop only.
class JitterBuffer {
 public:
  /// How far the first packet of a stream lies ahead of what is being played. A tick adds 0 to 20 ms to that.
  static constexpr Duration depth = 40ms;

  /// Beyond this the sender has sent a burst after a stall: the oldest audio is skipped. A delay over the depth, as
  /// a stall or a sender whose clock is faster than ours leaves, comes back down to it within a second or two.
  static constexpr Duration longest_backlog = depth + 120ms;

  /// The audio of one packet, decoded. Packets of the SSRC that a new one replaced are dropped. A packet of the
  /// stream that carries no audio (a key press, comfort noise) comes with none, so that it is not taken for a loss.
  void put(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, std::span<const int16_t> samples);

  /// The frame of this tick; nothing until the first packet.
  std::optional<AudioFrame> pull();

  /// Drops what has come and not been played, as when the audio goes elsewhere from now on. It counts as lost.
  void flush();

  /// Once the stream has ended: the next frame of what came and was not played yet, or nothing once all of it was.
  std::optional<AudioFrame> pull_remaining();

  /// The packets found lost since the last call.
  uint64_t take_lost();

 private:
  static constexpr size_t ring_size = 4096;    // More than the longest backlog and the longest packet.
  static constexpr int64_t max_pending = 128;  // Far more packets than the longest backlog holds.
  static constexpr size_t trim_window = 50;    // Ticks over which the delay must have stayed too long.
  static constexpr int trim_every = 5;         // Ticks between two frames left out.
  static constexpr int trim_patience = 50;     // Ticks that a trim may wait for a frame that holds no audio.
  // Beyond these distances the sender has started afresh, or the packet is a stray (RFC 3550 §A.1).
  static constexpr int64_t max_dropout = 3000;
  static constexpr int64_t max_misorder = 100;

  static size_t slot_of(int64_t at) { return static_cast<size_t>(at) % ring_size; }

  /// A packet in the ring and not yet played, with the time stamp and length that the sender gave it.
  struct Pending {
    int64_t sequence;
    int64_t start;
    int64_t timestamp;
    int64_t length;
    int64_t kept;  // Of its samples, those still in the ring, not written over by a later packet.
  };

  /// What is known of the packets of one SSRC, with sequence numbers and timestamps unwrapped.
  struct Stream {
    uint32_t ssrc = 0;
    int64_t first_sequence = 0;
    int64_t highest_sequence = 0;
    int64_t highest_timestamp = 0;
    int64_t offset = 0;                  // From a timestamp to its place on the time line.
    int64_t decided = 0;                 // The highest sequence number of audio whose place has been played.
    std::optional<int64_t> decided_end;  // Just after that audio, by its time stamp.
    int64_t decided_length = 0;
    std::vector<Pending> pending;
    std::bitset<max_misorder + 2> late_before_first;  // By distance from the first, what has been counted before it.
  };

  void start_stream(uint32_t ssrc, uint16_t sequence, uint32_t timestamp);
  /// True for a straggler of the replaced SSRC, which is dropped.
  bool is_late_of_previous(uint32_t ssrc, uint16_t sequence, bool has_audio);
  /// A packet before the first of the stream, once what followed has been played.
  void count_late_before_first(int64_t sequence, bool has_audio);
  /// Leaves a frame out when the delay has stayed over the depth for a while.
  void trim_excess();
  /// Moves what waits to be played `by` samples later.
  void delay_waiting(int64_t by);
  /// Moves the stream so that the packet that would start at `start` starts at `place`, which it returns.
  int64_t move_stream_to(int64_t start, int64_t place);
  [[nodiscard]] const Pending* last_at_or_before(int64_t sequence) const;
  /// Moves the play point forward past `until`; what lay before it unplayed is skipped.
  void skip_to(int64_t until);
  AudioFrame play_frame();
  /// Whether audio that came is still to be played: at most the depth and a frame, but after a burst.
  [[nodiscard]] bool holds_audio() const;
  /// Whether any of the frame that begins there has come.
  [[nodiscard]] bool holds_audio_at(int64_t frame_start) const;
  void pass(int64_t until, bool played);
  /// Counts what is missing between the audio decided last and this packet, whose place has come; `waiting` is how
  /// many packets in between are still to be played.
  void decide(const Pending& packet, int64_t waiting);
  /// Decides what lies too far behind the newest packet to be played.
  void settle();
  /// The packets between `decided` and `sequence` that never came, but for `waiting` ones of audio.
  int64_t missing_before(int64_t sequence, int64_t waiting);
  /// Writes the audio of the packet `sequence` from `at` on. A packet still waiting whose audio is all written over
  /// is never played: it is counted lost then, and waited for no more.
  void write(int64_t at, int64_t sequence, std::span<const int16_t> samples);
  /// One sample of the packet whose sequence number ends in `owner` is written over at `at`.
  void overwrite(uint16_t owner, int64_t at);

  std::array<int16_t, ring_size> ring_{};
  std::bitset<ring_size> filled_;
  std::array<uint16_t, ring_size> owner_{};  // By place, the sequence number's low bits of what was written there.
  int64_t play_ = 0;                         // The place of the next sample to play.
  int64_t written_end_ = 0;                  // Just after the latest sample written.
  bool started_ = false;

  Stream stream_;
  std::optional<Stream> previous_;      // The stream of the SSRC that the current one replaced.
  int previous_run_ = 0;                // Its packets since the last of the current stream.
  int quiet_ticks_ = 0;                 // Since the last packet of the current stream.
  std::optional<uint16_t> restart_at_;  // What must come next to confirm a jump.
  uint32_t stray_timestamp_ = 0;        // Of the packet that would begin it,
  std::vector<int16_t> stray_;          // and its audio.
  // By sequence number, the packets past `decided` that cannot be missing: those without audio, and those written over
  // and counted lost already.
  std::bitset<ring_size> not_missing_;

  FixedFrame last_heard_{};
  bool concealing_ = false;

  std::array<int64_t, trim_window> leads_{};  // What lay ahead of the play point at each of the last ticks.
  size_t ticks_ = 0;
  int since_trim_ = 0;
  int trim_waited_ = 0;

  uint64_t lost_ = 0;  // Since the last report.
};

}  // namespace kelvaron::media
