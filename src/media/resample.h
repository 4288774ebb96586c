#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "media/audio_frame.h"

// Conversions between the telephone's 8 kHz and the rates of the AI services. Each one is a stream: its state carries
// the filter's history and the phase from one chunk to the next, so that the chunks join without a seam whatever
// their lengths. All share one low-pass filter design: flat within 0.01 dB up to 3.4 kHz, at least 74 dB down from
// 4.6 kHz, so that neither images of the caller's band nor what the agent says above 4.6 kHz reach the other side.

namespace kelvaron::media {

/// Taps of each polyphase branch: the filter has 2 × or 3 × as many at the higher rate.
inline constexpr size_t resampler_branch_taps = 32;

/// The caller's latest samples, for the next chunk of an upsampler's stream.
struct UpsampleState {
  std::array<float, resampler_branch_taps - 1> history{};
};

/// The agent's latest samples at 24 kHz, and how many of them wait for the next output sample (0 to 2).
struct DownsampleState {
  std::array<float, 3 * resampler_branch_taps - 1> history{};
  uint8_t pending = 0;
};

/// 8 kHz to 16 kHz and to 24 kHz: exactly two or three samples out for each one in.
[[nodiscard]] AudioFrame upsample_2x(UpsampleState& state, std::span<const int16_t> samples);
[[nodiscard]] AudioFrame upsample_3x(UpsampleState& state, std::span<const int16_t> samples);

/// 24 kHz to 8 kHz. Over a stream, the output has a third of its input's length, rounded down, whatever the chunks.
[[nodiscard]] AudioFrame downsample_3x(DownsampleState& state, std::span<const int16_t> samples);

/// What highpass_filter carries from one frame of a stream to the next.
struct HighpassState {
  std::array<double, 4> delays{};  ///< Two for each biquad section.
};

/// Removes offset and mains hum from 16 kHz audio: a fourth-order Butterworth filter with its corner at 100 Hz.
void highpass_filter(HighpassState& state, std::span<int16_t> samples);

}  // namespace kelvaron::media
