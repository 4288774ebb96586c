#include "support/tone.h"

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

namespace kelvaron::test {
namespace {

double phase(double hertz, size_t index, size_t rate) {
  return 2 * std::numbers::pi * hertz * static_cast<double>(index) / static_cast<double>(rate);
}

}  // namespace

std::vector<int16_t> tone(double hertz, size_t samples, size_t rate, size_t first) {
  std::vector<int16_t> audio(samples);
  for (size_t i = 0; i < samples; ++i) {
    audio[i] = static_cast<int16_t>(std::lround(tone_amplitude * std::sin(phase(hertz, first + i, rate))));
  }
  return audio;
}

double tone_level(std::span<const int16_t> audio, double hertz, size_t rate) {
  std::complex<double> sum;
  for (size_t i = 0; i < audio.size(); ++i) sum += std::polar(1.0, phase(hertz, i, rate)) * double(audio[i]);
  return audio.empty() ? 0 : 2 * std::abs(sum) / static_cast<double>(audio.size());
}

double sinad_db(std::span<const int16_t> audio, double hertz, size_t rate) {
  // Least squares over the columns sine, cosine and one: the normal equations, solved by Cramer's rule.
  std::array<std::array<double, 3>, 3> gram{};
  std::array<double, 3> projection{};
  const auto columns = [&](size_t i) {
    return std::array{std::sin(phase(hertz, i, rate)), std::cos(phase(hertz, i, rate)), 1.0};
  };
  for (size_t i = 0; i < audio.size(); ++i) {
    const auto column = columns(i);
    for (size_t row = 0; row < 3; ++row) {
      projection[row] += column[row] * audio[i];
      for (size_t col = 0; col < 3; ++col) gram[row][col] += column[row] * column[col];
    }
  }
  const auto determinant = [](const std::array<std::array<double, 3>, 3>& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double whole = determinant(gram);
  std::array<double, 3> fit{};
  for (size_t unknown = 0; unknown < 3; ++unknown) {
    auto replaced = gram;
    for (size_t row = 0; row < 3; ++row) replaced[row][unknown] = projection[row];
    fit[unknown] = determinant(replaced) / whole;
  }
  double residual = 0;
  for (size_t i = 0; i < audio.size(); ++i) {
    const auto column = columns(i);
    const double error = audio[i] - (fit[0] * column[0] + fit[1] * column[1] + fit[2]);
    residual += error * error;
  }
  const double signal = (fit[0] * fit[0] + fit[1] * fit[1]) / 2 * static_cast<double>(audio.size());
  return 10 * std::log10(signal / std::max(residual, 1e-9));
}

bool is_mark(std::span<const int16_t> frame) {
  // A tone crosses zero twice a period: 2000 Hz at 24 kHz a sixth of the samples, 500 Hz at 8 kHz an eighth.
  size_t crossings = 0;
  for (size_t i = 1; i < frame.size(); ++i) crossings += (frame[i - 1] < 0) != (frame[i] < 0) ? 1 : 0;
  return !frame.empty() && crossings * 100 > frame.size() * 14;
}

double rms(std::span<const int16_t> audio) {
  double sum = 0;
  for (const int16_t sample : audio) sum += double(sample) * sample;
  return audio.empty() ? 0 : std::sqrt(sum / static_cast<double>(audio.size()));
}

size_t frames_with_tone(std::span<const int16_t> audio, double hertz, size_t rate) {
  const size_t frame = rate / 50;
  size_t count = 0;
  for (; audio.size() >= frame; audio = audio.subspan(frame)) {
    if (tone_level(audio.first(frame), hertz, rate) >= tone_amplitude / 4) ++count;
  }
  return count;
}

std::vector<int16_t> wav_samples(std::string_view file) {
  constexpr size_t header_bytes = 44;
  if (file.size() < header_bytes + 2) return {};
  std::vector<int16_t> samples((file.size() - header_bytes) / 2);
  std::memcpy(samples.data(), file.data() + header_bytes, samples.size() * 2);
  return samples;
}

}  // namespace kelvaron::test
