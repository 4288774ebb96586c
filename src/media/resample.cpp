#include "media/resample.h"

#include <cmath>
#include <numbers>

namespace kelvaron::media {
namespace {

template <int factor>
AudioFrame upsample(std::span<const int16_t> samples) {
  AudioFrame output(samples.size() * factor);
  if (samples.empty()) return output;
  // Without a test for the last sample inside the loop, the compiler can vectorise it.
  for (size_t i = 0; i + 1 < samples.size(); ++i) {
    const int from = samples[i];
    const int to = samples[i + 1];
    for (int step = 0; step < factor; ++step) {
      output[i * factor + step] = static_cast<int16_t>(from + (to - from) * step / factor);
    }
  }
  std::fill_n(output.end() - factor, factor, samples.back());
  return output;
}

/// A second-order high-pass section, by the bilinear transform. Its numerator is gain × (1, -2, 1).
class HighpassSection {
 public:
  /// `pole_angle` is that of the analogue prototype, from the negative real axis.
  explicit HighpassSection(double pole_angle) {
    constexpr double corner_hz = 100;
    const double warped = std::tan(std::numbers::pi * corner_hz / (2 * sample_rate));
    const double damping = 2 * std::cos(pole_angle) * warped;
    gain_ = 1 / (1 + damping + warped * warped);
    a1_ = 2 * (warped * warped - 1) * gain_;
    a2_ = (1 - damping + warped * warped) * gain_;
  }

  /// Transposed direct form II.
  double step(double input, double& first_delay, double& second_delay) const {
    const double scaled = gain_ * input;
    const double output = scaled + first_delay;
    first_delay = (second_delay - 2 * scaled) - a1_ * output;
    second_delay = scaled - a2_ * output;
    return output;
  }

 private:
  double gain_;
  double a1_;
  double a2_;
};

}  // namespace

AudioFrame upsample_2x(std::span<const int16_t> samples) {
  return upsample<2>(samples);
}

AudioFrame upsample_3x(std::span<const int16_t> samples) {
  return upsample<3>(samples);
}

AudioFrame downsample_3x(std::span<const int16_t> samples) {
  AudioFrame output((samples.size() + 2) / 3);
  for (size_t i = 0; i < output.size(); ++i) {
    const size_t at = 3 * i;
    const bool inner = at > 0 && at + 1 < samples.size();
    output[i] = inner ? static_cast<int16_t>((samples[at - 1] + samples[at] + samples[at + 1]) / 3) : samples[at];
  }
  return output;
}

void highpass_filter(HighpassState& state, std::span<int16_t> samples) {
  static const HighpassSection first(std::numbers::pi / 8);
  static const HighpassSection second(3 * std::numbers::pi / 8);
  auto delays = state.delays;
  for (int16_t& sample : samples) {
    sample = saturate(second.step(first.step(sample, delays[0], delays[1]), delays[2], delays[3]));
  }
  // In a long silence the delays would decay into subnormal numbers, which are many times slower to compute with.
  std::ranges::transform(delays, state.delays.begin(), [](double delay) { return std::abs(delay) < 1e-9 ? 0 : delay; });
}

}  // namespace kelvaron::media
