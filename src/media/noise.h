#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/shared_flag.h"

namespace kelvaron::media {

/// A decoded noise asset at 8 kHz, shared by every call that plays it.
using NoiseSample = std::shared_ptr<const std::vector<int16_t>>;

/// The noise assets of the configuration, by id. Read-only once loaded; copies share the samples.
class NoiseBank {
 public:
  /// From ids and the paths of files of raw µ-law. One that cannot be loaded is left out with a warning. Blocks.
  static NoiseBank load(const std::map<std::string, std::string>& paths);

  /// Null, with a warning, for an id that was not loaded.
  [[nodiscard]] NoiseSample get(std::string_view id) const;

 private:
  std::map<std::string, NoiseSample, std::less<>> samples_;
};

/// A sample that one call plays in a loop.
class NoiseLayer {
 public:
  /// A gain above 1 counts as 1. Nothing when the gain is not a positive finite number or the sample is null or empty.
  static std::optional<NoiseLayer> create(NoiseSample sample, float gain);

  /// Adds the next stretch of the noise, saturating.
  void mix_into(std::span<int16_t> audio);

 private:
  NoiseLayer(NoiseSample sample, float gain) : sample_(std::move(sample)), gain_(gain) {}

  NoiseSample sample_;
  float gain_;
  size_t position_ = 0;
};

struct NoiseLayers {
  std::optional<NoiseLayer> background;  ///< Heard throughout the call.
  std::optional<NoiseLayer> activity;    ///< Heard while the call's ActivityFlag is set.
};

/// Whether the agent is busy with a tool.
using ActivityFlag = SharedFlag;

}  // namespace kelvaron::media
