#include "support/fake_ai_service.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/random.h"
#include "support/runtime_test.h"
#include "support/tone.h"

namespace kelvaron::test {
namespace {

using Opcode = FakeWebSocket::Opcode;
using Pointer = Json::json_pointer;

/// One protocol: where things stand in the client's messages, and the forms of the service's own, in which each "%"
/// stands for a JSON value.
struct Wire {
  std::string_view name;
  std::string_view path;
  Opcode opcode;
  size_t heard_rate;

  std::string_view audio_start;
  const char* audio;
  const char* instructions;
  const char* tools;
  const char* prompt;
  const char* reply_id;
  const char* reply_result;

  std::string_view confirmation;
  std::string_view speech;
  std::string_view caller_text;
  std::string_view agent_text;
  std::string_view interruption;
  std::string_view turn_end;
  std::string_view tool_call;
};

constexpr Wire gemini{
    .name = "gemini",
    .path = "/gemini",
    .opcode = Opcode::Binary,
    .heard_rate = 16000,
    .audio_start = R"({"realtime_input")",
    .audio = "/realtime_input/audio/data",
    .instructions = "/setup/systemInstruction/parts/0/text",
    .tools = "/setup/tools/0/functionDeclarations",
    .prompt = "/client_content/turns/0/parts/0/text",
    .reply_id = "/tool_response/function_responses/0/id",
    .reply_result = "/tool_response/function_responses/0/response",
    .confirmation = R"({"setupComplete":{}})",
    .speech =
        R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":%}}]}}})",
    .caller_text = R"({"serverContent":{"inputTranscription":{"text":%}}})",
    .agent_text = R"({"serverContent":{"outputTranscription":{"text":%}}})",
    .interruption = R"({"serverContent":{"interrupted":true}})",
    .turn_end = R"({"serverContent":{"turnComplete":true}})",
    .tool_call = R"({"toolCall":{"functionCalls":[{"id":%,"name":%,"args":%}]}})",
};

constexpr Wire openai{
    .name = "openai",
    .path = "/v1/realtime",
    .opcode = Opcode::Text,
    .heard_rate = 24000,
    .audio_start = R"({"type":"input_audio_buffer.append")",
    .audio = "/audio",
    .instructions = "/session/instructions",
    .tools = "/session/tools",
    .prompt = "/response/instructions",
    .reply_id = "/item/call_id",
    .reply_result = "/item/output",
    .confirmation = R"({"type":"session.updated","session":{}})",
    .speech = R"({"type":"response.output_audio.delta","output_index":0,"delta":%})",
    .caller_text = R"({"type":"conversation.item.input_audio_transcription.completed","transcript":%})",
    .agent_text = R"({"type":"response.output_audio_transcript.done","transcript":%})",
    .interruption = R"({"type":"input_audio_buffer.speech_started"})",
    .turn_end = R"({"type":"response.done","response":{}})",
    .tool_call = R"({"type":"response.function_call_arguments.done","call_id":%,"name":%,"arguments":%})",
};

const Wire& wire_of(AiProtocol protocol) {
  return protocol == AiProtocol::Gemini ? gemini : openai;
}

std::string filled(std::string_view form, const std::vector<Json>& values) {
  const auto pieces = base::split(form, '%');
  std::string message(pieces.front());
  for (size_t i = 0; i < values.size(); ++i) message.append(base::dump_json(values[i])).append(pieces.at(i + 1));
  return message;
}

std::string speech_message(const Wire& wire, std::span<const int16_t> samples) {
  return filled(wire.speech,
                {base::base64_encode({reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()})});
}

size_t samples_in(Duration length) {
  return length * FakeAiSession::speech_rate / 1s;
}

/// Waits for the front of a queue that another thread fills.
template <class Owner, class T>
T take_next(base::Guarded<Owner>& owner, std::deque<T>& (*queue_of)(Owner&), std::string_view what) {
  if (!eventually([&] { return !queue_of(*owner.lock()).empty(); })) {
    throw std::runtime_error(fmt::format("no {} reached the AI service", what));
  }
  const auto locked = owner.lock();
  T next = std::move(queue_of(*locked).front());
  queue_of(*locked).pop_front();
  return next;
}

struct Received {
  std::vector<std::string> messages;
  std::deque<std::string> prompts;
  std::deque<FakeAiSession::ToolReply> tool_replies;
  std::vector<int16_t> audio;
};

}  // namespace

std::string_view to_string(AiProtocol protocol) {
  return wire_of(protocol).name;
}

struct FakeAiSession::State {
  std::shared_ptr<FakeWebSocket> socket;
  AiProtocol protocol = socket->request().target.starts_with(openai.path) ? AiProtocol::OpenAi : AiProtocol::Gemini;
  const Wire& wire = wire_of(protocol);
  base::Guarded<Received> received;
  std::atomic<bool> interrupted = false;
  std::atomic<Instant> first_voiced{};
  std::atomic<Instant> last_voiced{};
  // Counts of the caller's audio messages, which the service's one thread makes.
  uint64_t audio_messages = 0;
  uint64_t voiced = 0;
  uint64_t first_voiced_at = 0;  // Its place among the messages, from 1.
  uint64_t last_voiced_at = 0;
  base::Guarded<std::vector<Instant>> marks;
};

FakeAiSession::FakeAiSession(std::shared_ptr<FakeWebSocket> socket) : state_(new State{.socket = std::move(socket)}) {}

void FakeAiSession::record(std::string_view message) const {
  const Wire& wire = state_->wire;
  const Json value = Json::parse(message);
  const auto received = state_->received.lock();
  if (value.contains(Pointer(wire.audio))) {
    std::string text = value[Pointer(wire.audio)];
    if (protocol() == AiProtocol::Gemini) {
      for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    const std::string bytes = base::base64_decode(text).value();
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::memcpy(&received->audio.emplace_back(), &bytes[i], 2);
    return;
  }
  received->messages.emplace_back(message);
  if (value.contains(Pointer(wire.prompt))) received->prompts.push_back(value[Pointer(wire.prompt)]);
  if (value.contains(Pointer(wire.reply_id))) {
    const Json& result = value.at(Pointer(wire.reply_result));
    received->tool_replies.push_back({value[Pointer(wire.reply_id)], protocol() == AiProtocol::Gemini
                                                                         ? result
                                                                         : Json::parse(result.get<std::string>())});
  }
}

bool FakeAiSession::note_voiced(std::string_view message) const {
  // The samples are the one long text of the message, after the key that ends the audio's path.
  const std::string_view path = state_->wire.audio;
  const std::string key = fmt::format("\"{}\":\"", path.substr(path.rfind('/') + 1));
  const size_t start = message.find(key) + key.size();
  std::string text(message.substr(start, message.find('"', start) - start));
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const auto bytes = base::base64_decode(text);
  ++state_->audio_messages;
  if (!bytes || bytes->size() < 8) return false;
  // A frame that fades out has less than half the level of the tone in its last quarter, even a few milliseconds late
  // from the filters that it went through.
  std::vector<int16_t> samples(bytes->size() / 2);
  std::memcpy(samples.data(), bytes->data(), samples.size() * 2);
  const auto last_quarter = std::span(samples).last(samples.size() / 4);
  if (rms(last_quarter) < tone_amplitude / 3) return false;
  const Instant now = std::chrono::steady_clock::now();
  if (is_mark(samples)) state_->marks.lock()->push_back(now);
  Instant none{};
  state_->first_voiced.compare_exchange_strong(none, now);
  state_->last_voiced = now;
  if (state_->voiced++ == 0) state_->first_voiced_at = state_->audio_messages;
  state_->last_voiced_at = state_->audio_messages;
  return true;
}

std::vector<Instant> FakeAiSession::marks_heard() const {
  return *state_->marks.lock();
}

uint64_t FakeAiSession::gaps_in_sound() const {
  const State& state = *state_;
  return state.voiced == 0 ? 0 : state.last_voiced_at - state.first_voiced_at + 1 - state.voiced;
}

std::optional<Instant> FakeAiSession::first_voiced() const {
  const Instant at = state_->first_voiced;
  return at == Instant{} ? std::nullopt : std::optional(at);
}

std::optional<Instant> FakeAiSession::last_voiced() const {
  const Instant at = state_->last_voiced;
  return at == Instant{} ? std::nullopt : std::optional(at);
}

AiProtocol FakeAiSession::protocol() const {
  return state_->protocol;
}

const FakeWebSocket::Request& FakeAiSession::request() const {
  return state_->socket->request();
}

Json FakeAiSession::setup() const {
  if (!eventually([this] { return !messages().empty(); })) throw std::runtime_error("no set-up reached the AI service");
  return Json::parse(messages().front());
}

std::string FakeAiSession::instructions() const {
  return setup().value(Pointer(state_->wire.instructions), "");
}

std::vector<std::string> FakeAiSession::declared_tools() const {
  std::vector<std::string> names;
  for (const Json& tool : setup().value(Pointer(state_->wire.tools), Json::array())) names.push_back(tool.at("name"));
  return names;
}

std::string FakeAiSession::next_prompt() const {
  return take_next(state_->received, +[](Received& all) -> auto& { return all.prompts; }, "prompt");
}

FakeAiSession::ToolReply FakeAiSession::next_tool_reply() const {
  return take_next(state_->received, +[](Received& all) -> auto& { return all.tool_replies; }, "tool reply");
}

std::vector<std::string> FakeAiSession::messages() const {
  return state_->received.lock()->messages;
}

std::vector<int16_t> FakeAiSession::heard() const {
  return state_->received.lock()->audio;
}

size_t FakeAiSession::heard_rate() const {
  return state_->wire.heard_rate;
}

size_t FakeAiSession::frames_heard(double hertz) const {
  return frames_with_tone(heard(), hertz, heard_rate());
}

bool FakeAiSession::is_closed() const {
  return state_->socket->is_closed();
}

void FakeAiSession::confirm_setup() const {
  send(state_->wire.confirmation);
}

void FakeAiSession::speak(std::span<const int16_t> samples) const {
  send(speech(samples));
}

std::string FakeAiSession::speech(std::span<const int16_t> samples) const {
  return speech_message(state_->wire, samples);
}

void FakeAiSession::speak_tone(double hertz, Duration length) const {
  const size_t total = samples_in(length);
  const size_t chunk = samples_in(100ms);
  for (size_t first = 0; first < total; first += chunk) {
    speak(tone(hertz, std::min(chunk, total - first), speech_rate, first));
  }
}

void FakeAiSession::speak_half_the_time(double hertz, Duration turn, Duration chunk) const {
  const auto chunks_per_turn = static_cast<uint32_t>(turn / chunk);
  const std::string message = speech_message(state_->wire, tone(hertz, samples_in(chunk), speech_rate));
  uint32_t step = base::fast_random_below(2 * chunks_per_turn);
  state_->socket->repeat(chunk, [self = *this, chunks_per_turn, message, step]() mutable {
    step = (step + 1) % (2 * chunks_per_turn);
    if (step == 0) self.state_->interrupted = false;
    if (step < chunks_per_turn && !self.state_->interrupted) self.send(message);
    if (step == chunks_per_turn) self.end_turn();
  });
}

void FakeAiSession::transcribe_caller(std::string_view text) const {
  send(filled(state_->wire.caller_text, {text}));
}

void FakeAiSession::transcribe_agent(std::string_view text) const {
  send(filled(state_->wire.agent_text, {text}));
}

void FakeAiSession::interrupt() const {
  state_->interrupted = true;
  send(state_->wire.interruption);
}

void FakeAiSession::end_turn() const {
  send(state_->wire.turn_end);
}

void FakeAiSession::call_tool(std::string_view id, std::string_view name, const Json& arguments) const {
  send(filled(state_->wire.tool_call,
              {id, name, protocol() == AiProtocol::Gemini ? arguments : Json(arguments.dump())}));
}

void FakeAiSession::send(std::string_view message) const {
  state_->socket->send(message, state_->wire.opcode);
}

void FakeAiSession::stall() const {
  state_->socket->stop_reading();
}

void FakeAiSession::close() const {
  state_->socket->send("", Opcode::Close);
}

void FakeAiSession::vanish() const {
  state_->socket->vanish();
}

FakeAiService::FakeAiService(Options options)
    : options_(std::move(options)), server_(options_.tls, std::bind_front(&FakeAiService::welcome, this)) {}

std::string FakeAiService::url(AiProtocol protocol) const {
  return server_.url(wire_of(protocol).path);
}

std::string FakeAiService::configuration(AiProtocol protocol) const {
  return fmt::format("[ai.{}]\napi_key = \"test-key\"\nendpoint_override = \"{}\"\n", protocol, url(protocol));
}

FakeAiSession FakeAiService::next_session() {
  return take_next(sessions_, +[](std::deque<FakeAiSession>& all) -> auto& { return all; }, "connection");
}

FakeWebSocketServer::Listener FakeAiService::welcome(const std::shared_ptr<FakeWebSocket>& socket) {
  const Welcome manner = welcome_;
  const FakeAiSession session(socket);
  if (manner == Welcome::Refuse) socket->refuse(401);
  if (manner == Welcome::Confirm || manner == Welcome::Unconfirmed) socket->accept();
  ++sessions_seen_;
  if (options_.record) sessions_.lock()->push_back(session);

  return [this, manner, session, set_up = false](Opcode opcode, std::string_view message) mutable {
    if (opcode != Opcode::Text) return;
    const bool is_audio = message.starts_with(session.state_->wire.audio_start);
    if (is_audio) ++audio_messages_;
    if (is_audio && !options_.record && session.note_voiced(message)) ++voiced_messages_;
    if (options_.record || !is_audio) session.record(message);
    if (std::exchange(set_up, true)) return;
    if (manner == Welcome::Confirm) session.confirm_setup();
    if (options_.on_setup) options_.on_setup(session);
  };
}

}  // namespace kelvaron::test
