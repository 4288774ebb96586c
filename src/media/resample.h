#pragma once

#include <array>
#include <span>

#include "media/audio_frame.h"

// Conversions between the telephone's 8 kHz and the rates of the AI services.

namespace kelvaron::media {

/// 8 kHz to 16 kHz and to 24 kHz, by linear interpolation. The last sample is held.
[[nodiscard]] AudioFrame upsample_2x(std::span<const int16_t> samples);
[[nodiscard]] AudioFrame upsample_3x(std::span<const int16_t> samples);

/// 24 kHz to 8 kHz: every third sample, from the first, of a 3-tap moving average that leaves both ends as they are.
[[nodiscard]] AudioFrame downsample_3x(std::span<const int16_t> samples);

/// What highpass_filter carries from one frame of a stream to the next.
struct HighpassState {
  std::array<double, 4> delays{};  ///< Two for each biquad section.
};

/// Removes offset and mains hum from 16 kHz audio: a fourth-order Butterworth filter with its corner at 100 Hz.
void highpass_filter(HighpassState& state, std::span<int16_t> samples);

}  // namespace kelvaron::media
