#include <gmock/gmock.h>

#include "ai/engine/message_reading.h"
#include "ai/engine/pcm.h"
#include "ai/engine/server_json.h"
#include "ai/gemini/messages.h"
#include "ai/openai/messages.h"
#include "base/overloaded.h"
#include "support/tone.h"

namespace kelvaron::ai {
namespace {

const std::vector<int16_t> samples{0, 1, -1, 256, -8200};
const std::vector<core::ToolDeclaration> tools{{"a", "first", Json::parse(R"({"z":1,"b":2})")}, {.name = "b"}};

std::string text_of(const ServerEvents& events) {
  const base::Overloaded describe{
      [](const server::SetupComplete&) -> std::string { return "ready"; },
      [](const server::Audio& audio) { return fmt::format("audio({})", fmt::join(audio.samples, ",")); },
      [](const server::InputTranscription& said) { return "caller(" + said.text + ")"; },
      [](const server::OutputTranscription& said) { return "agent(" + said.text + ")"; },
      [](const server::Interrupted&) -> std::string { return "interrupted"; },
      [](const server::TurnComplete&) -> std::string { return "done"; },
      [](const server::ToolCall& call) { return fmt::format("tool({},{},{})", call.id, call.name, call.arguments); },
      [](const server::GoAway&) -> std::string { return "go-away"; },
      [](const server::Error& error) { return "error(" + error.message + ")"; },
  };
  std::vector<std::string> texts;
  for (const ServerEvent& event : events) texts.push_back(std::visit(describe, event));
  return fmt::format("{}", fmt::join(texts, " "));
}

TEST(GeminiMessages, AreWrittenToTheByte) {
  GeminiBackendConfig config("key");
  EXPECT_EQ(
      build_gemini_setup(config, "m", "Be \"kind\"", "fr-FR", tools),
      R"({"setup":{"model":"models/m","generationConfig":{"responseModalities":["AUDIO"],"speechConfig":)"
      R"({"voice_config":{"prebuilt_voice_config":{"voice_name":"Kore"}},"languageCode":"fr-FR"}},)"
      R"("systemInstruction":{"parts":[{"text":"Be \"kind\""}]},"tools":[{"functionDeclarations":)"
      R"([{"name":"a","description":"first","parameters":{"b":2,"z":1}},{"name":"b","description":""}]}],)"
      R"("realtimeInputConfig":{"automatic_activity_detection":{"disabled":false,)"
      R"("start_of_speech_sensitivity":"START_SENSITIVITY_LOW","end_of_speech_sensitivity":"END_SENSITIVITY_LOW",)"
      R"("silence_duration_ms":700}},"inputAudioTranscription":{},"outputAudioTranscription":{}}})");
  EXPECT_THAT(build_gemini_setup(config, "m", "", std::nullopt, {}),
              testing::HasSubstr(R"({"voice_name":"Kore"}}}},"realtimeInputConfig")"));
  EXPECT_EQ(build_realtime_input(samples),
            R"({"realtime_input":{"audio":{"data":"AAABAP__AAH43w==","mime_type":"audio/pcm;rate=16000"}}})");
  EXPECT_EQ(build_client_content("é\n"),
            R"({"client_content":{"turns":[{"parts":[{"text":"é\n"}],"role":"user"}],"turnComplete":true}})");
  EXPECT_EQ(build_tool_response("1", "a", *tools[0].parameters),
            R"({"tool_response":{"function_responses":[{"id":"1","name":"a","response":{"b":2,"z":1}}]}})");
  const std::pair<const char*, const char*> non_objects[] = {{"3", R"({"output":3})"},
                                                             {R"("ok")", R"({"output":"ok"})"},
                                                             {"[1,{}]", R"({"output":[1,{}]})"},
                                                             {"null", R"({"output":null})"},
                                                             {"{}", "{}"}};
  for (const auto& [result, sent] : non_objects) {
    EXPECT_EQ(
        build_tool_response("2", "b", Json::parse(result)),
        fmt::format(R"({{"tool_response":{{"function_responses":[{{"id":"2","name":"b","response":{}}}]}}}})", sent))
        << result;
  }
}

TEST(OpenAiMessages, AreWrittenToTheByte) {
  OpenAiBackendConfig config("key");
  config.vad_threshold = 0.3F;
  EXPECT_EQ(build_session_update(config, "Be kind", "fr", tools),
            R"({"type":"session.update","session":{"type":"realtime","output_modalities":["audio"],"audio":{"input":)"
            R"({"transcription":{"model":"gpt-4o-transcribe","language":"fr"},"turn_detection":{"type":"server_vad",)"
            R"("threshold":0.3,"prefix_padding_ms":300,"silence_duration_ms":200,"create_response":true,)"
            R"("interrupt_response":true}},"output":{"voice":"alloy"}},"instructions":"Be kind","tools":[)"
            R"({"type":"function","name":"a","description":"first","parameters":{"b":2,"z":1}},)"
            R"({"type":"function","name":"b","description":""}],"tool_choice":"auto"}})");
  EXPECT_THAT(build_session_update(config, "", std::nullopt, {}),
              testing::AllOf(testing::HasSubstr(R"(transcribe"},)"), testing::EndsWith(R"("instructions":""}})")));
  EXPECT_EQ(build_audio_append(samples), R"({"type":"input_audio_buffer.append","audio":"AAABAP//AAH43w=="})");
  EXPECT_EQ(build_response_create(""), R"({"type":"response.create","response":{"instructions":""}})");
  EXPECT_EQ(build_function_call_output("1", "ok"),
            R"({"type":"conversation.item.create","item":{"type":"function_call_output","call_id":"1",)"
            R"("output":"\"ok\""}})");
}

TEST(GeminiMessages, AreReadLeniently) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"[1]", ""},
      {R"({"goAway":1} x)", ""},
      {R"({"serverContent":{"turnComplete":true},"setupComplete":null})", "ready"},
      {R"({"toolCall":{"functionCalls":[]},"goAway":{}})", ""},
      {R"({"toolCall":{"functionCalls":[{"id":"1","name":"a","args":{"b":1,"a":2,"b":3}},{"id":2},{"args":null}]}})",
       R"(tool(1,a,{"a":2,"b":3}) tool(,,{}) tool(,,null))"},
      {R"({"toolCall":{"functionCalls":[{"args":100000000000000000000}]}})", "tool(,,1e+20)"},
      {R"({"goAway":{},"serverContent":{"turnComplete":true,"outputTranscription":{"text":"b"},"interrupted":true,
           "modelTurn":{"parts":[{"text":"twice","inlineData":{"data":"AQD//wA="}}]},"inputTranscription":{"text":"a"}}})",
       "interrupted caller(a) agent(b) audio(1,-1) done go-away"},
      {R"({"serverContent":{"interrupted":false,"inputTranscription":{"text":""},"modelTurn":{"parts":
           [{"text":"a","inlineData":{"data":""}},{"inlineData":{"data":"AQ"}},7]}}})",
       "audio() agent(a)"},
      {"{\"serverContent\":{\"inputTranscription\":{\"text\":\"a\xff\"}}}", "caller(a\ufffd)"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(text_of(parse_gemini_message(message)), expected) << message;
}

TEST(OpenAiMessages, AreReadStrictly) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"session.created"})", "ready"},
      {R"({"type":"session.created","type":"session.created"})", ""},
      {R"({"type":"rate_limits.updated"})", ""},
      {R"({"delta":"AQD\/\/wA=","type":"response.output_audio.delta"})", "audio(1,-1)"},
      {R"({"type":"response.output_audio.delta","delta":"AQD__wA="})", ""},
      {R"({"type":"response.output_audio_transcript.done","transcript":" a"})", "agent( a)"},
      {R"({"type":"response.output_audio_transcript.done","transcript":""})", ""},
      {R"({"type":"conversation.item.input_audio_transcription.completed","transcript":1})", ""},
      {R"({"type":"response.function_call_arguments.done","call_id":"1","name":"a","arguments":"{ x"})",
       "tool(1,a,{ x)"},
      {R"({"type":"response.function_call_arguments.done","call_id":"1","name":"a"})", ""},
      {R"({"type":"error","error":{"message":"no","code":null}})", "error(no)"},
      {R"({"type":"error","error":{}})", "error()"},
      {R"({"type":"error"})", ""},
  };
  for (const auto& [message, expected] : cases) {
    const auto event = parse_openai_event(message);
    EXPECT_EQ(event ? text_of({*event}) : "", expected) << message;
  }
}

TEST(ServerMessages, ALongSpeechIsCutInItsPlaceAndTheParserGivesBackItsMemory) {
  const Dialect gemini{.parse = parse_gemini_message};
  // Longer than the parser keeps for the next message, in base64.
  const auto speech = test::tone(400, 5 * longest_audio_event + 17, 24000);
  const std::string message = audio_message(
      R"({"serverContent":{"interrupted":true,"modelTurn":{"parts":[{"inlineData":{"data":")", speech,
      base::Base64Alphabet::Standard, R"("}},{"inlineData":{"data":"AQD//wA="}}]},"turnComplete":true}})");

  const ServerEvents events = read_server_message(gemini, message);
  EXPECT_LT(ServerJson::scratch_capacity(), message.size());
  ASSERT_EQ(events.size(), 9);
  EXPECT_EQ(text_of({events.front()}), "interrupted");
  std::vector<int16_t> heard;
  for (size_t piece = 1; piece <= 6; ++piece) {
    const auto& samples = std::get<server::Audio>(events[piece]).samples;
    EXPECT_EQ(samples.size(), piece < 6 ? longest_audio_event : 17) << piece;
    heard.insert(heard.end(), samples.begin(), samples.end());
  }
  EXPECT_EQ(heard, speech);
  EXPECT_EQ(text_of({events[7], events[8]}), "audio(1,-1) done");
}

}  // namespace
}  // namespace kelvaron::ai
