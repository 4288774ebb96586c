#pragma once

#include "ai/engine/backend_config.h"

namespace kelvaron::ai {

struct GeminiBackendConfig : BackendConfig {
  explicit GeminiBackendConfig(std::string key)
      : BackendConfig{.api_key = std::move(key), .model = "gemini-3.1-flash-live-preview"} {}

  std::string voice = "Kore";

  // The service's detection of the caller's speech. What is absent is left to the service.
  std::optional<std::string> start_of_speech_sensitivity = "START_SENSITIVITY_LOW";
  std::optional<std::string> end_of_speech_sensitivity = "END_SENSITIVITY_LOW";
  std::optional<uint32_t> silence_duration_ms = 700;
};

}  // namespace kelvaron::ai
