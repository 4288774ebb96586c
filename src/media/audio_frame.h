#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/time.h"

namespace kelvaron::media {

/// Samples per second on the telephone side.
inline constexpr size_t sample_rate = 8000;
inline constexpr Duration sample_period = Duration(1s) / sample_rate;

/// The audio of one RTP packet that we send.
inline constexpr Duration frame_period = 20ms;
inline constexpr size_t frame_samples = frame_period / sample_period;

/// Signed 16-bit mono samples, as they travel through the queues of a call. The caller's frames hold frame_samples;
/// an agent's may have any length.
using AudioFrame = std::vector<int16_t>;

/// Exactly one frame period, without an allocation.
using FixedFrame = std::array<int16_t, frame_samples>;

/// The nearest 16-bit value, so that too loud a signal clips instead of wrapping round.
template <class Number>
[[nodiscard]] constexpr int16_t saturate(Number value) {
  using Limits = std::numeric_limits<int16_t>;
  return static_cast<int16_t>(std::clamp<Number>(value, Limits::min(), Limits::max()));
}

}  // namespace kelvaron::media
