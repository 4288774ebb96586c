#include "ai/gemini/backend.h"

#include "ai/gemini/messages.h"
#include "base/encoding.h"

namespace kelvaron::ai {
namespace {

constexpr std::string_view service_url =
    "wss://generativelanguage.googleapis.com"
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";

bool confirms_setup(std::string_view message, const ServerEvents& /*events*/) {
  return message.contains("setupComplete");
}

std::string caller_audio(std::span<const int16_t> frame, CallerAudioState& state) {
  media::AudioFrame samples = media::upsample_2x(state.upsampler, frame);
  media::highpass_filter(state.highpass, samples);
  return build_realtime_input(samples);
}

constexpr Dialect dialect{
    .name = "Gemini",
    .log_target = "kelvaron_ai::gemini::backend",
    .key_variable = GeminiBackend::key_variable,
    .texts = {.setup_sent = "gemini session configured",
              .setup_unsendable = "envoi du setup impossible",
              .setup_confirmed = "gemini setupComplete confirmé",
              .setup_timeout = "timeout setupComplete Gemini (5s)",
              .input_transcription = "gemini inputTranscription",
              .output_transcription = "gemini outputTranscription",
              .interrupted = "gemini interrupted (barge-in)",
              .turn_complete = "gemini turnComplete"},
    .parse = parse_gemini_message,
    .confirms_setup = confirms_setup,
    .caller_audio = caller_audio,
    .prompt = build_client_content,
    .tool_reply = build_tool_response,
    .prompt_after_tool = false,
};

/// The service wants a region, so the common languages get their usual one.
std::optional<std::string> language_code(const std::optional<std::string>& language) {
  constexpr std::string_view regional_codes[] = {"fr-FR", "en-US", "es-ES", "pt-BR", "de-DE", "it-IT", "ar-XA"};
  auto given = base::non_blank(language);
  for (const std::string_view code : regional_codes) {
    if (given && base::equals_ignore_case(*given, code.substr(0, 2))) return std::string(code);
  }
  return given;
}

}  // namespace

GeminiBackend::GeminiBackend(GeminiBackendConfig config) : RealtimeBackend(dialect), config_(std::move(config)) {}

Endpoint GeminiBackend::endpoint(std::string_view api_key, std::string_view /*model*/) const {
  return {.url = fmt::format("{}?key={}", service_url, base::percent_encode(api_key))};
}

std::string GeminiBackend::setup_message(const AiSessionRequest& request, std::string_view model,
                                         std::span<const core::ToolDeclaration> tools) const {
  return build_gemini_setup(config_, model, request.objectives.value_or(""), language_code(request.language), tools);
}

}  // namespace kelvaron::ai
