// Measures the three sample-rate conversions beside sox's `rate` on the same signals, and prints the figures that
// docs/benchmark.md keeps: passband, images and aliases, SINAD. Wants sox on the PATH.

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <span>
#include <vector>

#include "base/text.h"
#include "media/resample.h"
#include "support/chunked.h"
#include "support/temp_dir.h"
#include "support/tone.h"

namespace kelvaron::bench {
namespace {

using media::AudioFrame;
using Convert = std::function<AudioFrame(std::span<const int16_t>)>;

struct Conversion {
  const char* name;
  size_t input_rate;
  size_t output_rate;
  Convert own;  ///< In chunks of 1000, 997 and 2003 samples, which are not multiples of 3.
};

/// In chunks that are not multiples of 3.
constexpr size_t uneven_chunks[] = {1000, 997, 2003};

template <class State, AudioFrame (*convert)(State&, std::span<const int16_t>)>
AudioFrame in_uneven_chunks(std::span<const int16_t> signal) {
  return test::in_chunks<State, convert>(signal, uneven_chunks);
}

AudioFrame through_sox(const Conversion& conversion, std::span<const int16_t> signal) {
  const test::TempDir directory;
  const auto input = directory.path() / "in.raw";
  const auto output = directory.path() / "out.raw";
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(signal.data()), static_cast<std::streamsize>(signal.size_bytes()));
  const std::string command =
      fmt::format("sox -t raw -r {} -e signed -b 16 -c 1 {} -t raw -r {} {} rate", conversion.input_rate,
                  input.string(), conversion.output_rate, output.string());
  if (std::system(command.c_str()) != 0) throw std::runtime_error("sox failed");
  std::ifstream file(output, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  AudioFrame samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

double decibels(double ratio) {
  return 20 * std::log10(ratio);
}

struct Figures {
  double passband_low = 0;    ///< The least gain from 100 Hz to 3.4 kHz, in dB.
  double passband_high = 0;   ///< The greatest.
  double worst_stray = -300;  ///< The loudest image or alias, against the tone, in dB.
  double sinad_1k = 0;
};

Figures measure(const Conversion& conversion, const Convert& convert) {
  const auto settled = [&](const AudioFrame& output) {
    return std::span(output).subspan(conversion.output_rate / 10, conversion.output_rate);
  };
  const auto through = [&](double hertz) {
    return convert(test::tone(hertz, conversion.input_rate * 13 / 10, conversion.input_rate));
  };
  Figures figures{.passband_low = 300, .passband_high = -300};
  for (int step = 1; step <= 34; ++step) {
    const double hertz = 100.0 * step;
    const AudioFrame output = through(hertz);
    const auto audio = settled(output);
    const double level = test::tone_level(audio, hertz, conversion.output_rate);
    const double gain = decibels(level / test::tone_amplitude);
    figures.passband_low = std::min(figures.passband_low, gain);
    figures.passband_high = std::max(figures.passband_high, gain);
    if (conversion.output_rate > conversion.input_rate) {
      const double nyquist = static_cast<double>(conversion.output_rate) / 2;
      for (int multiple = 1; 8000.0 * multiple < nyquist + hertz; ++multiple) {
        const double centre = 8000.0 * multiple;
        for (const double image : {centre - hertz, centre + hertz}) {
          if (image >= nyquist) continue;
          figures.worst_stray =
              std::max(figures.worst_stray, decibels(test::tone_level(audio, image, conversion.output_rate) / level));
        }
      }
    }
  }
  if (conversion.output_rate < conversion.input_rate) {
    for (int step = 46; step < 120; ++step) {
      const double hertz = 100.0 * step;
      const AudioFrame output = through(hertz);
      figures.worst_stray =
          std::max(figures.worst_stray, decibels(test::rms(settled(output)) * std::sqrt(2) / test::tone_amplitude));
    }
  }
  const AudioFrame output = through(1000);
  figures.sinad_1k = test::sinad_db(settled(output), 1000, conversion.output_rate);
  return figures;
}

/// The shared low-pass filter's own response, read from the 8 to 24 kHz upsampler's answers to single impulses: each
/// answer is the filter's taps times the gain of 3 and the impulse's height, rounded to 16 bits. One answer's rounding
/// lifts the deepest part of the stop band by about 2 dB; the mean over 256 heights, each answer divided by its
/// height, leaves a few tenths of a dB.
void print_filter_response() {
  constexpr int heights = 256;
  std::vector<double> taps(3 * 2 * media::resampler_branch_taps);
  for (int k = 0; k < heights; ++k) {
    const double height = 28000 + 15 * k;
    std::vector<int16_t> impulse(2 * media::resampler_branch_taps);
    impulse[0] = static_cast<int16_t>(height);
    media::UpsampleState state;
    const AudioFrame answer = media::upsample_3x(state, impulse);
    for (size_t n = 0; n < taps.size(); ++n) taps[n] += static_cast<double>(answer[n]) / height / heights;
  }
  const auto gain_at = [&](double hertz) {
    std::complex<double> sum;
    for (size_t n = 0; n < taps.size(); ++n) {
      sum += taps[n] * std::polar(1.0, -2 * std::numbers::pi * hertz * static_cast<double>(n) / 24000);
    }
    return std::abs(sum);
  };
  const double dc = gain_at(0);
  double flat_low = 300;
  double flat_high = -300;
  for (int hertz = 10; hertz <= 3400; hertz += 10) {
    flat_low = std::min(flat_low, decibels(gain_at(hertz) / dc));
    flat_high = std::max(flat_high, decibels(gain_at(hertz) / dc));
  }
  double stop = -300;
  for (int hertz = 4600; hertz <= 12000; hertz += 5) stop = std::max(stop, decibels(gain_at(hertz) / dc));
  std::printf("the filter alone: %+.3f to %+.3f dB to 3.4 kHz, %.1f dB at worst from 4.6 kHz\n\n", flat_low, flat_high,
              stop);
}

/// The time that one 20 ms frame takes, the best of five passes over 10 s of a tone, in µs.
template <class State, AudioFrame (*convert)(State&, std::span<const int16_t>)>
double frame_micros(size_t input_rate) {
  const size_t frame = input_rate / 50;
  const AudioFrame signal = test::tone(1000, 500 * frame, input_rate);
  double best = 1e9;
  for (int pass = 0; pass < 5; ++pass) {
    State state;
    size_t produced = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at + frame <= signal.size(); at += frame) {
      produced += convert(state, std::span(signal).subspan(at, frame)).size();
    }
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    if (produced == 0) throw std::runtime_error("no output");
    best = std::min(best, spent.count() / 500);
  }
  return best;
}

void print(const char* name, const char* by, const Figures& figures) {
  std::printf("%-12s %-5s %+6.2f to %+5.2f dB   %7.1f dB   %5.1f dB\n", name, by, figures.passband_low,
              figures.passband_high, figures.worst_stray, figures.sinad_1k);
}

}  // namespace
}  // namespace kelvaron::bench

int main() try {
  using namespace kelvaron;
  using namespace kelvaron::bench;
  const Conversion conversions[] = {
      {"8 to 16 kHz", 8000, 16000, in_uneven_chunks<media::UpsampleState, media::upsample_2x>},
      {"8 to 24 kHz", 8000, 24000, in_uneven_chunks<media::UpsampleState, media::upsample_3x>},
      {"24 to 8 kHz", 24000, 8000, in_uneven_chunks<media::DownsampleState, media::downsample_3x>},
  };
  print_filter_response();
  std::printf("%-12s %-5s %-20s %-12s %s\n", "", "", "passband to 3.4 kHz", "images or", "1 kHz");
  std::printf("%-12s %-5s %-20s %-12s %s\n", "", "", "", "aliases", "SINAD");
  for (const Conversion& conversion : conversions) {
    print(conversion.name, "own", measure(conversion, conversion.own));
    print("", "sox",
          measure(conversion, [&](std::span<const int16_t> signal) { return through_sox(conversion, signal); }));
  }
  std::printf("\nper 20 ms frame: %.2f us up to 16 kHz, %.2f us up to 24 kHz, %.2f us down\n",
              frame_micros<media::UpsampleState, media::upsample_2x>(8000),
              frame_micros<media::UpsampleState, media::upsample_3x>(8000),
              frame_micros<media::DownsampleState, media::downsample_3x>(24000));
  return 0;
} catch (const std::exception& exception) {
  std::fprintf(stderr, "bench_resample: %s\n", exception.what());
  return 1;
}
