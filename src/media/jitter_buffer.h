#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/packet_store.h"
#include "media/placement_policy.h"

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
/// the audio on either side of a gap joins up, what is missing carried none. Nor is a gap lost that spans a hold the
/// peer asked for: a sender may go on counting while it sends nothing.
///
/// Here are the streams, their sequence numbers and what is lost; the samples and the packets that wait are kept by a
/// PacketStore, and where each goes is the PlacementPolicy's choice. It does no I/O and reads no clock: the send
/// ticks, which run on the call's clock, are its time. One loop only.
class JitterBuffer {
 public:
  static constexpr Duration depth = PlacementPolicy::depth;
  static constexpr Duration longest_backlog = PlacementPolicy::longest_backlog;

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

  /// What the sequence numbers skip before the next packet that goes past them all was never sent, as when the peer
  /// held the call meanwhile: counting starts again from that packet.
  void pardon_next_gap() { gap_pardoned_ = true; }

 private:
  // Beyond these distances the sender has started afresh, or the packet is a stray (RFC 3550 §A.1).
  static constexpr int64_t max_dropout = 3000;
  static constexpr int64_t max_misorder = 100;
  static constexpr size_t sequence_window = 4096;  // Past `decided`: more than a misorder and the longest backlog.

  static size_t bit_of(int64_t sequence) { return static_cast<size_t>(sequence) % sequence_window; }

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
    std::bitset<max_misorder + 2> late_before_first;  // By distance from the first, what has been counted before it.
  };

  // The steps of a packet's way in, in order.
  /// False for a straggler of the SSRC that the current one replaced; a new SSRC starts a stream.
  bool follow_ssrc(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, bool has_audio);
  [[nodiscard]] bool is_jump(uint16_t sequence) const;
  /// Holds one stray back; a jump that the next packet confirms starts the stream afresh, from the stray.
  void hold_or_confirm_jump(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, std::span<const int16_t> samples);
  /// Before a packet past the highest, when a gap was pardoned: the numbers in between were never sent.
  void pardon_gap_before(int64_t sequence);
  /// A packet of the current stream.
  void take(uint16_t sequence, uint32_t timestamp, std::span<const int16_t> samples);
  /// Overtaken by the packet that began the stream, of which nothing has been played yet: the stream begins here.
  void begin_earlier_if_overtaken(int64_t sequence);
  /// A packet before the first of the stream, once what followed has been played.
  void count_late_before_first(int64_t sequence, bool has_audio);
  /// Whatever its time stamp says (a key press carries that of its start), it takes no place in time.
  void note_without_audio(int64_t sequence);
  /// Puts a packet of audio where the policy says, or drops it when its time is over.
  void place(int64_t sequence, int64_t timestamp, std::span<const int16_t> samples);

  void start_stream(uint32_t ssrc, uint16_t sequence, uint32_t timestamp);
  /// True for a straggler of the replaced SSRC, which is dropped.
  bool is_late_of_previous(uint32_t ssrc, uint16_t sequence, bool has_audio);

  AudioFrame play_frame();
  /// Fills what did not come of a frame: the last frame heard, fading out, then silence.
  void conceal(PlayedFrame& frame);
  /// Moves the play point forward past `until`; what lay before it unplayed is skipped.
  void skip_to(int64_t until);
  /// Decides the packets whose place lies before `until`, played or not.
  void pass(int64_t until, bool played);

  /// Counts what is missing between the audio decided last and this packet, whose place has come; `waiting` is how
  /// many packets in between are still to be played.
  void decide(const WaitingPacket& packet, int64_t waiting);
  /// Decides what lies too far behind the newest packet to be played.
  void settle();
  /// The packets between `decided` and `sequence` that never came, but for `waiting` ones of audio.
  int64_t missing_before(int64_t sequence, int64_t waiting);
  /// A waiting packet whose audio another wrote over entirely.
  void count_overwritten(int64_t sequence);

  PacketStore store_;
  PlacementPolicy policy_;
  std::vector<WaitingPacket> passed_;  // Of the last pass; kept to spare an allocation each tick.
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
  std::bitset<sequence_window> not_missing_;
  bool gap_pardoned_ = false;

  FixedFrame last_heard_{};
  bool concealing_ = false;

  uint64_t lost_ = 0;  // Since the last report.
};

}  // namespace kelvaron::media
