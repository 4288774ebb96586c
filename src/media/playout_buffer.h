#pragma once

#include <deque>
#include <optional>
#include <span>
#include <utility>

#include "media/audio_frame.h"
#include "media/g711.h"

namespace kelvaron::media {

/// Evens out agent audio, which comes in chunks of any length and often far faster than it is spoken, into one frame
/// per tick. It takes the time from its caller and does no I/O.
class PlayoutBuffer {
 public:
  static constexpr Duration capacity = 2min;

  /// Audio that resumes this soon after the buffer ran dry was a gap inside speech; any later is a new utterance.
  static constexpr Duration longest_underrun = 300ms;

  /// Playing starts once `depth` of audio is there, or that long after its first sample. The audio is held in the
  /// law of the line, which takes half the memory and sounds the same.
  PlayoutBuffer(core::Codec codec, Duration depth) : law_(G711::of(codec)), depth_(std::min(depth, capacity)) {}

  /// False when some of the chunk did not fit and was dropped.
  bool push(std::span<const int16_t> chunk, Instant now);

  /// The frame for this tick, filled up with silence; nothing when no agent audio is due.
  std::optional<FixedFrame> pull(Instant now);

  /// Drops all audio but, if it is being heard, a last frame that fades out: a hard cut would click.
  void flush();

  /// No more will be pushed, so there is nothing to wait for.
  void end_input() { depth_ = Duration::zero(); }

  /// The underruns since the last call.
  uint64_t take_underruns() { return std::exchange(underruns_, 0); }

 private:
  FixedFrame pop_frame();
  void stop_playing();

  const G711& law_;
  Duration depth_;
  std::deque<uint8_t> codes_;
  bool playing_ = false;
  Instant first_sample_at_;  // While audio waits to be played.
  std::optional<Instant> ran_dry_at_;
  std::optional<FixedFrame> faded_tail_;
  uint64_t underruns_ = 0;
};

}  // namespace kelvaron::media
