#include "support/tone.h"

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
