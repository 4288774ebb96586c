#pragma once

#include <optional>
#include <string>

#include "base/json_record.h"

namespace kelvaron::core {

/// The noise that a call mixes into what the caller hears. The ids name assets of [media.noise].
struct AudioConfig {
  std::optional<std::string> background_noise;  ///< Heard throughout the call.
  std::optional<float> background_gain;
  std::optional<std::string> activity_noise;  ///< Heard while the agent runs a tool.
  std::optional<float> activity_gain;

  bool operator==(const AudioConfig&) const = default;
  static const base::JsonRecord& json_record();
};

}  // namespace kelvaron::core
