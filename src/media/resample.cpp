#include "media/resample.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <numeric>
#include <vector>

namespace kelvaron::media {
namespace {

constexpr double passband_hz = 3400;
constexpr double stopband_hz = 4600;
/// Of the Kaiser window: 75 dB against the stopband by Kaiser's formula, of which 32 taps a branch keep about 74 at
/// worst (bench_resample measures the filter alone).
constexpr double kaiser_beta = 7.3;

/// The zeroth-order modified Bessel function of the first kind, by its power series.
double bessel_i0(double x) {
  double sum = 1;
  double term = 1;
  for (int k = 1; term > 1e-12 * sum; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

/// A windowed-sinc low-pass at `factor` × 8 kHz, cut midway between the pass and the stop band, with a gain of
/// `gain` at 0 Hz.
template <size_t factor>
std::array<double, factor * resampler_branch_taps> low_pass(double gain) {
  std::array<double, factor * resampler_branch_taps> taps{};
  const double cutoff = (passband_hz + stopband_hz) / 2 / double{factor * sample_rate};  // In cycles per sample.
  const double centre = static_cast<double>(taps.size() - 1) / 2;
  for (size_t n = 0; n < taps.size(); ++n) {
    const double offset = static_cast<double>(n) - centre;
    const double sinc =
        offset == 0 ? 1 : std::sin(2 * std::numbers::pi * cutoff * offset) / (2 * std::numbers::pi * cutoff * offset);
    const double window_at = offset / centre;
    taps[n] = sinc * bessel_i0(kaiser_beta * std::sqrt(1 - window_at * window_at)) / bessel_i0(kaiser_beta);
  }
  const double sum = std::accumulate(taps.begin(), taps.end(), 0.0);
  for (double& tap : taps) tap *= gain / sum;
  return taps;
}

using Branch = std::array<float, resampler_branch_taps>;

/// The filter split into its `factor` branches, each ordered to run over the input oldest first: output sample
/// factor × n + p is branch p against the branch_taps inputs that end with input n.
template <size_t factor>
std::array<Branch, factor> upsampler_branches() {
  const auto taps = low_pass<factor>(double{factor});
  std::array<Branch, factor> branches{};
  for (size_t phase = 0; phase < factor; ++phase) {
    for (size_t j = 0; j < resampler_branch_taps; ++j) {
      branches[phase][j] = static_cast<float>(taps[phase + factor * (resampler_branch_taps - 1 - j)]);
    }
  }
  return branches;
}

/// The history, then the chunk, in one run of floats. Reused, since a call converts fifty chunks a second.
template <size_t history_size>
std::span<const float> joined(const std::array<float, history_size>& history, std::span<const int16_t> samples) {
  thread_local std::vector<float> buffer;
  buffer.resize(history_size + samples.size());
  std::ranges::copy(history, buffer.begin());
  std::ranges::copy(samples, buffer.begin() + history_size);
  return buffer;
}

template <size_t history_size>
void keep_last(std::array<float, history_size>& history, std::span<const float> joined) {
  std::ranges::copy(joined.last(history_size), history.begin());
}

/// Rounded half away from zero, in plain arithmetic that the compiler can vectorise.
int16_t to_sample(float value) {
  const float clamped = std::clamp(value, -32768.0F, 32767.0F);
  return static_cast<int16_t>(clamped + (clamped < 0 ? -0.5F : 0.5F));
}

/// sum[n] += tap × window[n] for n below count: nearly all the work of a conversion. The callers size both runs, and
/// the tests measure what comes out. The sanitizers and the fuzzers' coverage leave this one loop out: in it they
/// made a frame cost a hundred times more, and a daemon under test with a thousand calls fell behind them.
[[clang::no_sanitize("address", "thread", "undefined", "coverage")]] void multiply_add(float tap, const float* window,
                                                                                       float* sum, size_t count) {
  for (size_t n = 0; n < count; ++n) sum[n] += tap * window[n];
}

/// The conversions work through a long chunk this many input samples at a time, so that their scratch stays within
/// a few pages, in the cache, whatever the chunk. A stream's output does not depend on where its pieces begin.
constexpr size_t longest_piece = 3 * 1024;

/// Runs `convert(piece, output)` over the chunk in pieces, into one frame.
template <class Convert>
AudioFrame in_pieces(std::span<const int16_t> samples, size_t output_size, Convert convert) {
  AudioFrame output;
  output.reserve(output_size);
  for (size_t first = 0; first < samples.size(); first += longest_piece) {
    convert(samples.subspan(first, std::min(longest_piece, samples.size() - first)), output);
  }
  return output;
}

template <size_t factor>
void upsample_piece(UpsampleState& state, std::span<const int16_t> samples, AudioFrame& output) {
  static const std::array<Branch, factor> branches = upsampler_branches<factor>();
  const size_t start = output.size();
  output.resize(start + samples.size() * factor);
  const std::span<const float> input = joined(state.history, samples);
  // Tap by tap over the whole piece, which vectorises without a sum across lanes for each output sample.
  thread_local std::vector<float> sums;
  for (size_t phase = 0; phase < factor; ++phase) {
    sums.assign(samples.size(), 0);
    for (size_t j = 0; j < resampler_branch_taps; ++j) {
      multiply_add(branches[phase][j], input.data() + j, sums.data(), sums.size());
    }
    const std::span<const float> sum(sums);
    for (size_t n = 0; n < sum.size(); ++n) output.data()[start + n * factor + phase] = to_sample(sum[n]);
  }
  keep_last(state.history, input);
}

template <size_t factor>
AudioFrame upsample(UpsampleState& state, std::span<const int16_t> samples) {
  return in_pieces(samples, samples.size() * factor, [&state](std::span<const int16_t> piece, AudioFrame& output) {
    upsample_piece<factor>(state, piece, output);
  });
}

void downsample_piece(DownsampleState& state, std::span<const int16_t> samples, AudioFrame& output) {
  // Branch r holds the taps 3k + r, so that it runs over every third input sample.
  static const std::array<Branch, 3> branches = [] {
    const auto taps = low_pass<3>(1);
    std::array<Branch, 3> split{};
    for (size_t j = 0; j < taps.size(); ++j) split[j % 3][j / 3] = static_cast<float>(taps[j]);
    return split;
  }();
  const size_t seen = state.pending + samples.size();
  const size_t count = seen / 3;
  const std::span<const float> input = joined(state.history, samples);
  // Output sample i is due with the input that completes its third, the filter's window ending there: it is the
  // sum over r and k of branch r's tap k against input[first + r + 3 (i + k)].
  const size_t first = 2 - state.pending;
  thread_local std::vector<float> sums;
  thread_local std::vector<float> every_third;
  sums.assign(count, 0);
  for (size_t r = 0; r < 3; ++r) {
    every_third.resize(count + resampler_branch_taps - 1);
    const std::span<float> thirds(every_third);
    for (size_t m = 0; m < thirds.size(); ++m) thirds[m] = input[first + r + 3 * m];
    for (size_t k = 0; k < resampler_branch_taps; ++k) {
      multiply_add(branches[r][k], every_third.data() + k, sums.data(), sums.size());
    }
  }
  std::ranges::transform(sums, std::back_inserter(output), to_sample);
  keep_last(state.history, input);
  state.pending = static_cast<uint8_t>(seen % 3);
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

AudioFrame upsample_2x(UpsampleState& state, std::span<const int16_t> samples) {
  return upsample<2>(state, samples);
}

AudioFrame upsample_3x(UpsampleState& state, std::span<const int16_t> samples) {
  return upsample<3>(state, samples);
}

AudioFrame downsample_3x(DownsampleState& state, std::span<const int16_t> samples) {
  return in_pieces(
      samples, (state.pending + samples.size()) / 3,
      [&state](std::span<const int16_t> piece, AudioFrame& output) { downsample_piece(state, piece, output); });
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
