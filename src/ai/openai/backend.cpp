#include "ai/openai/backend.h"

#include "ai/openai/messages.h"
#include "base/encoding.h"

namespace kelvaron::ai {
namespace {

constexpr std::string_view service_url = "wss://api.openai.com/v1/realtime";

ServerEvents parse(std::string_view message) {
  ServerEvents events;
  if (auto event = parse_openai_event(message)) events.push_back(std::move(*event));
  return events;
}

bool confirms_setup(std::string_view /*message*/, const ServerEvents& events) {
  return !events.empty() && std::holds_alternative<server::SetupComplete>(events.front());
}

std::string caller_audio(std::span<const int16_t> frame, CallerAudioState& state) {
  return build_audio_append(media::upsample_3x(state.upsampler, frame));
}

std::string tool_reply(std::string_view id, std::string_view /*name*/, const Json& result) {
  return build_function_call_output(id, result);
}

constexpr Dialect dialect{
    .name = "OpenAI",
    .log_target = "kelvaron_ai::openai::backend",
    .key_variable = OpenAiBackend::key_variable,
    .texts = {.setup_sent = "openai session configured",
              .setup_unsendable = "envoi de session.update impossible",
              .setup_confirmed = "openai session prête (session.created/updated)",
              .setup_timeout = "timeout setup OpenAI (5s)",
              .input_transcription = "openai input transcription",
              .output_transcription = "openai output transcription",
              .interrupted = "openai speech_started (barge-in)",
              .turn_complete = "openai response.done"},
    .parse = parse,
    .confirms_setup = confirms_setup,
    .caller_audio = caller_audio,
    .prompt = build_response_create,
    .tool_reply = tool_reply,
    .prompt_after_tool = true,
};

/// The transcription wants the bare language: "fr" for "fr-FR".
std::optional<std::string> language_code(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  const std::string_view given = base::trim(*language);
  return base::to_lower(given.starts_with('-') ? given : given.substr(0, given.find('-')));
}

}  // namespace

OpenAiBackend::OpenAiBackend(OpenAiBackendConfig config) : RealtimeBackend(dialect), config_(std::move(config)) {}

Endpoint OpenAiBackend::endpoint(std::string_view api_key, std::string_view model) const {
  return {fmt::format("{}?model={}", service_url, base::percent_encode(model)), std::string(api_key)};
}

std::string OpenAiBackend::setup_message(const AiSessionRequest& request, std::string_view /*model*/,
                                         std::span<const core::ToolDeclaration> tools) const {
  return build_session_update(config_, request.objectives.value_or(""), language_code(request.language), tools);
}

}  // namespace kelvaron::ai
