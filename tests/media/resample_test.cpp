#include "media/resample.h"

#include <gmock/gmock.h>

#include <cmath>
#include <random>

#include "support/chunked.h"
#include "support/tone.h"

namespace kelvaron::media {
namespace {

/// One of the three streams, run over a signal cut into chunks of the given lengths in turn.
struct Converter {
  std::string_view name;
  size_t input_rate;
  size_t output_rate;
  AudioFrame (*run)(std::span<const int16_t> signal, std::span<const size_t> chunks);
};

const Converter converters[] = {
    {"8 to 16 kHz", 8000, 16000, test::in_chunks<UpsampleState, upsample_2x>},
    {"8 to 24 kHz", 8000, 24000, test::in_chunks<UpsampleState, upsample_3x>},
    {"24 to 8 kHz", 24000, 8000, test::in_chunks<DownsampleState, downsample_3x>},
};

/// The agent's chunks come in any length, so most of these are not multiples of 3.
constexpr size_t frames[] = {160};
constexpr size_t uneven[] = {1000, 997, 2003};
constexpr size_t ragged[] = {1, 2, 7, 480, 13, 320};
const std::span<const size_t> chunkings[] = {frames, uneven, ragged};

/// One second of the output, after the filter has settled.
std::span<const int16_t> settled(const AudioFrame& output, const Converter& converter) {
  return std::span(output).subspan(converter.output_rate / 10, converter.output_rate);
}

AudioFrame tone_through(const Converter& converter, double hertz, std::span<const size_t> chunks) {
  const AudioFrame input = test::tone(hertz, converter.input_rate * 13 / 10, converter.input_rate);
  return converter.run(input, chunks);
}

double decibels(double ratio) {
  return 20 * std::log10(ratio);
}

TEST(Resample, StreamsHaveExactLengthAndNoSeamAtChunkBoundaries) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(-20000, 20000);
  AudioFrame noise(24001);
  for (int16_t& value : noise) value = static_cast<int16_t>(sample(random));
  for (const Converter& converter : converters) {
    const size_t whole_chunk[] = {noise.size()};
    const AudioFrame whole = converter.run(noise, whole_chunk);
    EXPECT_EQ(whole.size(), noise.size() * converter.output_rate / converter.input_rate) << converter.name;
    for (const std::span<const size_t> chunks : chunkings) {
      EXPECT_EQ(converter.run(noise, chunks), whole) << converter.name << ", chunks of " << chunks[0];
    }
    EXPECT_THAT(converter.run({}, frames), testing::IsEmpty());
  }
}

TEST(Resample, PassbandIsFlatAndTonesComeOutCleanForAnyChunking) {
  for (const Converter& converter : converters) {
    for (const double hertz : {100.0, 300.0, 1000.0, 2000.0, 3000.0, 3400.0}) {
      for (const std::span<const size_t> chunks : chunkings) {
        const AudioFrame output = tone_through(converter, hertz, chunks);
        const auto audio = settled(output, converter);
        const double gain = test::tone_level(audio, hertz, converter.output_rate) / test::tone_amplitude;
        EXPECT_NEAR(decibels(gain), 0, 0.5) << converter.name << " at " << hertz << " Hz";
        EXPECT_GE(test::sinad_db(audio, hertz, converter.output_rate), 60) << converter.name << " at " << hertz;
      }
    }
  }
}

TEST(Resample, UpsamplersLeaveNoImagesOfTheCallersBand) {
  for (const Converter& converter : std::span(converters).first(2)) {
    for (double hertz = 200; hertz <= 3400; hertz += 200) {
      const AudioFrame output = tone_through(converter, hertz, uneven);
      const auto audio = settled(output, converter);
      const double level = test::tone_level(audio, hertz, converter.output_rate);
      // The images of an 8 kHz signal lie around each multiple of 8 kHz, below the new Nyquist frequency.
      const double nyquist = static_cast<double>(converter.output_rate) / 2;
      for (double centre = 8000; centre < nyquist + hertz; centre += 8000) {
        for (const double image : {centre - hertz, centre + hertz}) {
          if (image >= nyquist) continue;
          EXPECT_LE(decibels(test::tone_level(audio, image, converter.output_rate) / level), -60)
              << converter.name << ": " << hertz << " Hz imaged at " << image;
        }
      }
    }
  }
}

TEST(Resample, DownsamplerKeepsWhatLiesAboveTheBandOutOfIt) {
  const Converter& converter = converters[2];
  for (double hertz = 4600; hertz < 12000; hertz += 300) {
    const AudioFrame output = tone_through(converter, hertz, uneven);
    EXPECT_LE(decibels(test::rms(settled(output, converter)) * std::sqrt(2) / test::tone_amplitude), -60) << hertz;
  }
  // Noise between 4.6 and 12 kHz, as a sum of tones with random phases.
  std::mt19937 random(11);
  std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
  std::vector<double> sum(converter.input_rate * 13 / 10);
  for (double hertz = 4617; hertz < 11990; hertz += 97) {
    const double start = phase(random);
    for (size_t i = 0; i < sum.size(); ++i)
      sum[i] += std::sin(start + 2 * std::numbers::pi * hertz * static_cast<double>(i) / 24000);
  }
  AudioFrame noise(sum.size());
  std::ranges::transform(sum, noise.begin(), [](double value) { return saturate(std::lround(800 * value)); });
  const double input_level = test::rms(noise);
  EXPECT_LE(decibels(test::rms(settled(converter.run(noise, ragged), converter)) / input_level), -60);
}

TEST(HighpassFilter, CutsHumAndKeepsSpeechAcrossFrames) {
  for (const auto& [hertz, gain] : {std::pair{50.0, 0.062}, {100.0, 0.707}, {300.0, 1.0}, {3000.0, 1.0}}) {
    AudioFrame audio = test::tone(hertz, 16000, 16000);
    HighpassState state;
    for (size_t at = 0; at < audio.size(); at += 320) highpass_filter(state, std::span(audio).subspan(at, 320));
    EXPECT_NEAR(test::tone_level(std::span(audio).last(8000), hertz, 16000) / test::tone_amplitude, gain, 0.01)
        << hertz;
  }
}

TEST(HighpassFilter, ClipsAnOvershoot) {
  AudioFrame step(2000, -32768);
  step.push_back(32767);
  HighpassState state;
  highpass_filter(state, step);
  EXPECT_EQ(step.back(), 32767);
}

}  // namespace
}  // namespace kelvaron::media
