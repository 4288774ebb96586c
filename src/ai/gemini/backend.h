#pragma once

#include "ai/engine/realtime_backend.h"
#include "ai/gemini/config.h"

namespace kelvaron::ai {

/// The Gemini Live API. It takes the key in the URL, the model in the set-up, and audio at 16 kHz.
class GeminiBackend final : public RealtimeBackend {
 public:
  static constexpr std::string_view key_variable = "KELVARON_GEMINI_API_KEY";

  explicit GeminiBackend(GeminiBackendConfig config);

  [[nodiscard]] const GeminiBackendConfig& config() const override { return config_; }
  [[nodiscard]] Endpoint endpoint(std::string_view api_key, std::string_view model) const override;

 private:
  [[nodiscard]] std::string setup_message(const AiSessionRequest& request, std::string_view model,
                                          std::span<const core::ToolDeclaration> tools) const override;

  GeminiBackendConfig config_;
};

}  // namespace kelvaron::ai
