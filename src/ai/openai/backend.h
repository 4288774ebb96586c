#pragma once

#include "ai/engine/realtime_backend.h"
#include "ai/openai/config.h"

namespace kelvaron::ai {

/// The OpenAI Realtime API. It takes the key in a header, the model in the URL, and audio at 24 kHz.
class OpenAiBackend final : public RealtimeBackend {
 public:
  static constexpr std::string_view key_variable = "KELVARON_OPENAI_API_KEY";

  explicit OpenAiBackend(OpenAiBackendConfig config);

  [[nodiscard]] const OpenAiBackendConfig& config() const override { return config_; }
  [[nodiscard]] Endpoint endpoint(std::string_view api_key, std::string_view model) const override;

 private:
  [[nodiscard]] std::string setup_message(const AiSessionRequest& request, std::string_view model,
                                          std::span<const core::ToolDeclaration> tools) const override;

  OpenAiBackendConfig config_;
};

}  // namespace kelvaron::ai
