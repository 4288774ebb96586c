#pragma once

#include "ai/engine/backend_config.h"

namespace kelvaron::ai {

struct OpenAiBackendConfig : BackendConfig {
  explicit OpenAiBackendConfig(std::string key)
      : BackendConfig{.api_key = std::move(key), .model = "gpt-realtime-2.1-mini"} {}

  /// An absent or blank voice changes nothing.
  [[nodiscard]] OpenAiBackendConfig with_voice(this OpenAiBackendConfig self, const std::optional<std::string>& name) {
    if (base::non_blank(name)) self.voice = *name;
    return self;
  }

  std::string voice = "alloy";
  std::string transcription_model = "gpt-4o-transcribe";

  // The service's detection of the caller's speech.
  float vad_threshold = 0.5F;
  uint32_t prefix_padding_ms = 300;
  uint32_t silence_duration_ms = 200;
};

}  // namespace kelvaron::ai
