#include "ai/openai/messages.h"

#include "ai/engine/client_json.h"
#include "ai/engine/pcm.h"
#include "ai/engine/server_json.h"

namespace kelvaron::ai {
namespace {

ClientJson turn_detection(const OpenAiBackendConfig& config) {
  return {
      {"type", "server_vad"},
      // By way of its text: widened to a double, 0.3 would be written 0.30000001192092896.
      {"threshold", base::to_json_value(config.vad_threshold)},
      {"prefix_padding_ms", config.prefix_padding_ms},
      {"silence_duration_ms", config.silence_duration_ms},
      {"create_response", true},
      {"interrupt_response", true},
  };
}

std::optional<std::string_view> required_text(const ServerJson& object, std::string_view name) {
  return object.count(name) == 1 ? object[name].text() : std::nullopt;
}

std::optional<ServerEvent> read_audio(const ServerJson& message) {
  const auto delta = required_text(message, "delta");
  auto samples = delta ? decode_inline_audio(*delta) : std::nullopt;
  if (!samples) return std::nullopt;
  return server::Audio{std::move(*samples)};
}

template <class Transcription>
std::optional<ServerEvent> read_transcript(const ServerJson& message) {
  const auto transcript = required_text(message, "transcript");
  if (!transcript || transcript->empty()) return std::nullopt;
  return Transcription{std::string(*transcript)};
}

std::optional<ServerEvent> read_function_call(const ServerJson& message) {
  const auto id = required_text(message, "call_id");
  const auto name = required_text(message, "name");
  const auto arguments = required_text(message, "arguments");
  if (!id || !name || !arguments) return std::nullopt;
  return server::ToolCall{std::string(*id), std::string(*name), std::string(*arguments)};
}

std::optional<ServerEvent> read_error(const ServerJson& message) {
  const ServerJson detail = message["error"];
  if (message.count("error") != 1 || !detail.is_object()) return std::nullopt;
  if (const ServerJson code = detail["code"]; code && !code.is_null() && !code.text()) return std::nullopt;
  const auto text = detail["message"] ? required_text(detail, "message") : "";
  if (!text) return std::nullopt;
  return server::Error{std::string(*text)};
}

}  // namespace

std::string build_session_update(const OpenAiBackendConfig& config, std::string_view instructions,
                                 const std::optional<std::string>& language,
                                 std::span<const core::ToolDeclaration> tools) {
  ClientJson message{{"type", "session.update"}};
  ClientJson& session = message["session"];
  session["type"] = "realtime";
  session["output_modalities"].push_back("audio");
  session["audio"]["input"]["transcription"]["model"] = config.transcription_model;
  if (language) session["audio"]["input"]["transcription"]["language"] = *language;
  session["audio"]["input"]["turn_detection"] = turn_detection(config);
  session["audio"]["output"]["voice"] = config.voice;
  session["instructions"] = instructions;
  for (const core::ToolDeclaration& tool : tools) {
    describe_tool(session["tools"].emplace_back(ClientJson{{"type", "function"}}), tool);
  }
  if (!tools.empty()) session["tool_choice"] = "auto";
  return to_message(message);
}

std::string build_response_create(std::string_view instructions) {
  ClientJson message{{"type", "response.create"}};
  message["response"]["instructions"] = instructions;
  return to_message(message);
}

std::string build_audio_append(std::span<const int16_t> samples) {
  return audio_message(R"({"type":"input_audio_buffer.append","audio":")", samples, base::Base64Alphabet::Standard,
                       R"("})");
}

std::string build_function_call_output(std::string_view call_id, const Json& result) {
  ClientJson message{{"type", "conversation.item.create"}};
  message["item"] = {{"type", "function_call_output"}, {"call_id", call_id}, {"output", base::dump_json(result)}};
  return to_message(message);
}

std::optional<ServerEvent> parse_openai_event(std::string_view text) {
  const ServerJson message = ServerJson::parse(text);
  const auto type = required_text(message, "type");
  if (type == "response.output_audio.delta") return read_audio(message);
  if (type == "session.created" || type == "session.updated") return server::SetupComplete{};
  if (type == "conversation.item.input_audio_transcription.completed") {
    return read_transcript<server::InputTranscription>(message);
  }
  if (type == "response.output_audio_transcript.done") return read_transcript<server::OutputTranscription>(message);
  if (type == "input_audio_buffer.speech_started") return server::Interrupted{};
  if (type == "response.function_call_arguments.done") return read_function_call(message);
  if (type == "response.done") return server::TurnComplete{};
  if (type == "error") return read_error(message);
  return std::nullopt;
}

}  // namespace kelvaron::ai
