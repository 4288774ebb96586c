// Measures the three sample-rate conversions beside sox's `rate` on the same signals, and prints the figures that
// docs/benchmark.md keeps: passband, images and aliases, SINAD. Wants sox on the PATH.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>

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
  std::printf("%-12s %-5s %-20s %-12s %s\n", "", "", "passband to 3.4 kHz", "images or", "1 kHz");
  std::printf("%-12s %-5s %-20s %-12s %s\n", "", "", "", "aliases", "SINAD");
  for (const Conversion& conversion : conversions) {
    print(conversion.name, "own", measure(conversion, conversion.own));
    print("", "sox",
          measure(conversion, [&](std::span<const int16_t> signal) { return through_sox(conversion, signal); }));
  }
  return 0;
} catch (const std::exception& exception) {
  std::fprintf(stderr, "bench_resample: %s\n", exception.what());
  return 1;
}
