#include "ai/gemini/messages.h"

#include "ai/engine/client_json.h"
#include "ai/engine/pcm.h"
#include "ai/engine/server_json.h"

namespace kelvaron::ai {
namespace {

ClientJson content_of(std::string_view text) {
  ClientJson content;
  content["parts"][0]["text"] = text;
  return content;
}

ClientJson activity_detection(const GeminiBackendConfig& config) {
  ClientJson detection;
  detection["disabled"] = false;
  if (const auto& start = config.start_of_speech_sensitivity) detection["start_of_speech_sensitivity"] = *start;
  if (const auto& end = config.end_of_speech_sensitivity) detection["end_of_speech_sensitivity"] = *end;
  if (const auto& silence = config.silence_duration_ms) detection["silence_duration_ms"] = *silence;
  return detection;
}

std::string text_of(const ServerJson& value) {
  return std::string(value.text().value_or(""));
}

ServerEvents read_tool_calls(const ServerJson& tool_call) {
  ServerEvents events;
  for (const ServerJson& call : tool_call["functionCalls"].elements()) {
    events.emplace_back(server::ToolCall{text_of(call["id"]), text_of(call["name"]),
                                         base::dump_json(call["args"].copy().value_or(Json::object()))});
  }
  return events;
}

/// Adds the holder's text unless it is empty, and says whether it did.
template <class Transcription>
bool add_text(ServerEvents& events, const ServerJson& holder) {
  std::string text = text_of(holder["text"]);
  if (text.empty()) return false;
  events.emplace_back(Transcription{std::move(text)});
  return true;
}

ServerEvents read_server_content(const ServerJson& content) {
  ServerEvents events;
  if (content["interrupted"].is_true()) events.emplace_back(server::Interrupted{});
  add_text<server::InputTranscription>(events, content["inputTranscription"]);
  const bool transcribed = add_text<server::OutputTranscription>(events, content["outputTranscription"]);
  for (const ServerJson& part : content["modelTurn"]["parts"].elements()) {
    const auto data = part["inlineData"]["data"].text();
    if (auto samples = data ? decode_inline_audio(*data) : std::nullopt) {
      events.emplace_back(server::Audio{std::move(*samples)});
    }
    if (!transcribed) add_text<server::OutputTranscription>(events, part);
  }
  if (content["turnComplete"].is_true()) events.emplace_back(server::TurnComplete{});
  return events;
}

}  // namespace

std::string build_gemini_setup(const GeminiBackendConfig& config, std::string_view model, std::string_view instructions,
                               const std::optional<std::string>& language_code,
                               std::span<const core::ToolDeclaration> tools) {
  ClientJson message;
  ClientJson& setup = message["setup"];
  setup["model"] = fmt::format("models/{}", model);
  setup["generationConfig"]["responseModalities"].push_back("AUDIO");
  setup["generationConfig"]["speechConfig"]["voice_config"]["prebuilt_voice_config"]["voice_name"] = config.voice;
  if (language_code) setup["generationConfig"]["speechConfig"]["languageCode"] = *language_code;
  if (!instructions.empty()) setup["systemInstruction"] = content_of(instructions);
  for (const core::ToolDeclaration& tool : tools) {
    describe_tool(setup["tools"][0]["functionDeclarations"].emplace_back(), tool);
  }
  setup["realtimeInputConfig"]["automatic_activity_detection"] = activity_detection(config);
  setup["inputAudioTranscription"] = ClientJson::object();
  setup["outputAudioTranscription"] = ClientJson::object();
  return to_message(message);
}

std::string build_realtime_input(std::span<const int16_t> samples) {
  return audio_message(R"({"realtime_input":{"audio":{"data":")", samples, base::Base64Alphabet::UrlSafe,
                       R"(","mime_type":"audio/pcm;rate=16000"}}})");
}

std::string build_client_content(std::string_view text) {
  ClientJson message;
  ClientJson& content = message["client_content"];
  content["turns"].emplace_back(content_of(text))["role"] = "user";
  content["turnComplete"] = true;
  return to_message(message);
}

std::string build_tool_response(std::string_view id, std::string_view name, const Json& result) {
  ClientJson message;
  ClientJson& response = message["tool_response"]["function_responses"][0];
  response["id"] = id;
  response["name"] = name;
  // The service takes only an object here, with "output" and "error" as its documented keys: a tool server's
  // bare number, string, array or null goes under "output".
  if (result.is_object()) {
    response["response"] = result;
  } else {
    response["response"]["output"] = result;
  }
  return to_message(message);
}

ServerEvents parse_gemini_message(std::string_view text) {
  const ServerJson message = ServerJson::parse(text);
  if (message["setupComplete"]) return {server::SetupComplete{}};
  if (const ServerJson tool_call = message["toolCall"]) return read_tool_calls(tool_call);
  ServerEvents events = read_server_content(message["serverContent"]);
  if (message["goAway"]) events.emplace_back(server::GoAway{});
  return events;
}

}  // namespace kelvaron::ai
