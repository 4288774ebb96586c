#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kelvaron::test {

inline constexpr double tone_amplitude = 8000;

/// A sine wave. `first` is the index of its first sample, for going on where an earlier piece ended.
[[nodiscard]] std::vector<int16_t> tone(double hertz, size_t samples, size_t rate = 8000, size_t first = 0);

/// The amplitude of one frequency in the audio.
[[nodiscard]] double tone_level(std::span<const int16_t> audio, double hertz, size_t rate = 8000);

/// How far the tone stands above all else in the audio, in decibels: the power of the sine that fits it best, against
/// that of what is left once the sine and any offset are taken out (signal to noise and distortion).
[[nodiscard]] double sinad_db(std::span<const int16_t> audio, double hertz, size_t rate);

/// The root mean square of the audio.
[[nodiscard]] double rms(std::span<const int16_t> audio);

/// How many of the audio's 20 ms frames hold the tone at a quarter of tone_amplitude or more. Tones that are to be
/// told apart lie at least 200 Hz from each other.
[[nodiscard]] size_t frames_with_tone(std::span<const int16_t> audio, double hertz, size_t rate = 8000);

/// A frame that the far end can tell from the others of a stream of low tones (below 500 Hz), to time its way: a
/// tone of this frequency, found by how often the audio crosses zero, at any rate from 8 kHz up.
inline constexpr double mark_hertz = 2000;
[[nodiscard]] bool is_mark(std::span<const int16_t> frame);

/// The audio in the bytes of a 16-bit WAV file, which may still be being written.
[[nodiscard]] std::vector<int16_t> wav_samples(std::string_view file);

}  // namespace kelvaron::test
