#pragma once

#include <atomic>
#include <deque>
#include <span>
#include <vector>

#include "base/guarded.h"
#include "base/json.h"
#include "support/fake_websocket_server.h"

namespace kelvaron::test {

enum class AiProtocol { Gemini, OpenAi };

/// The backend's name in the configuration: "gemini" or "openai".
[[nodiscard]] std::string_view to_string(AiProtocol protocol);

/// The service's side of one conversation, scripted in the same words for both protocols. Copies share it. Nothing
/// that acts waits; setup and the next_ functions do, and throw when nothing comes.
class FakeAiSession {
 public:
  static constexpr size_t speech_rate = 24000;

  struct ToolReply {
    bool operator==(const ToolReply&) const = default;

    std::string id;
    Json result;
  };

  [[nodiscard]] AiProtocol protocol() const;
  [[nodiscard]] const FakeWebSocket::Request& request() const;

  /// The client's first message, and two things in it.
  [[nodiscard]] Json setup() const;
  [[nodiscard]] std::string instructions() const;
  [[nodiscard]] std::vector<std::string> declared_tools() const;

  /// The next text that the agent was told to speak to: a greeting, a nudge, or OpenAI's empty one after a tool.
  std::string next_prompt() const;
  ToolReply next_tool_reply() const;

  /// All but the audio, as it came.
  [[nodiscard]] std::vector<std::string> messages() const;

  /// The caller's audio so far, at heard_rate.
  [[nodiscard]] std::vector<int16_t> heard() const;
  [[nodiscard]] size_t heard_rate() const;
  /// How many 20 ms frames of it hold a tone.
  [[nodiscard]] size_t frames_heard(double hertz) const;

  [[nodiscard]] bool is_closed() const;

  void confirm_setup() const;
  /// One message, at speech_rate.
  void speak(std::span<const int16_t> samples) const;
  /// The message that speak sends, for sending it many times.
  [[nodiscard]] std::string speech(std::span<const int16_t> samples) const;
  /// All at once, as a service does, in messages of 100 ms.
  void speak_tone(double hertz, Duration length) const;
  /// For the rest of the session and at the pace of real time: a tone for `turn`, silence for as long, and so on,
  /// from a random point of that round. A session that is interrupted keeps quiet until its next turn.
  void speak_half_the_time(double hertz, Duration turn = 2s, Duration chunk = 40ms) const;

  /// When the first frame of the caller came that holds sound to its end: not silence, nor a frame fading out.
  [[nodiscard]] std::optional<Instant> first_voiced() const;
  /// When the last of them came. Read once the service is quiet.
  [[nodiscard]] std::optional<Instant> last_voiced() const;
  /// When each frame of sound came that holds a mark (see is_mark), in order.
  [[nodiscard]] std::vector<Instant> marks_heard() const;
  /// The frames without sound between the first and the last with sound. Read once the service is quiet.
  [[nodiscard]] uint64_t gaps_in_sound() const;
  void transcribe_caller(std::string_view text) const;
  void transcribe_agent(std::string_view text) const;
  void interrupt() const;
  void end_turn() const;
  void call_tool(std::string_view id, std::string_view name, const Json& arguments = Json::object()) const;
  void send(std::string_view message) const;

  /// Stops reading.
  void stall() const;
  /// With a close frame, and without.
  void close() const;
  void vanish() const;

 private:
  friend class FakeAiService;
  struct State;

  explicit FakeAiSession(std::shared_ptr<FakeWebSocket> socket);
  void record(std::string_view message) const;
  /// Whether an audio message holds sound to its end; notes the first that does.
  bool note_voiced(std::string_view message) const;

  std::shared_ptr<State> state_;
};

/// Gemini Live and OpenAI Realtime on one loopback port, told apart by the path. One thread serves every session.
///
///   FakeAiService service;                       // The daemon finds it through service.configuration(protocol).
///   const FakeAiSession agent = service.next_session();
///   agent.speak_tone(440, 1s);
///   ASSERT_TRUE(eventually([&] { return agent.frames_heard(1000) >= 10; }));
///   agent.call_tool("1", "end_call");
class FakeAiService {
 public:
  /// How a new connection is met.
  enum class Welcome {
    Confirm,      ///< Accepted, and its set-up confirmed.
    Unconfirmed,  ///< Accepted; confirm_setup is left to the test.
    Refuse,       ///< 401 to the opening handshake.
    Ignore,       ///< No answer to the opening handshake.
  };

  struct Options {
    std::optional<Certificate> tls;  ///< See trusted_certificates_file.
    /// Scripts each session once its set-up has come. Runs on the service's thread, so it must not wait.
    std::function<void(const FakeAiSession&)> on_setup;
    /// Off under load: no session is kept for next_session, and audio is only counted.
    bool record = true;
  };

  FakeAiService() : FakeAiService(Options{}) {}
  explicit FakeAiService(Options options);

  /// For endpoint_override.
  [[nodiscard]] std::string url(AiProtocol protocol) const;

  /// The TOML table that enables a backend and points it here. More of its keys may be appended.
  [[nodiscard]] std::string configuration(AiProtocol protocol) const;

  void set_welcome(Welcome welcome) { welcome_ = welcome; }

  /// Waits for the oldest connection that this has not yet returned, however it was met.
  FakeAiSession next_session();

  [[nodiscard]] size_t sessions_seen() const { return sessions_seen_; }
  [[nodiscard]] size_t open_connections() const { return server_.open_connections(); }
  [[nodiscard]] uint64_t audio_messages_heard() const { return audio_messages_; }
  /// Of those, the ones that hold sound to their end (when not recording).
  [[nodiscard]] uint64_t voiced_messages_heard() const { return voiced_messages_; }

 private:
  FakeWebSocketServer::Listener welcome(const std::shared_ptr<FakeWebSocket>& socket);

  const Options options_;
  std::atomic<Welcome> welcome_ = Welcome::Confirm;
  std::atomic<size_t> sessions_seen_ = 0;
  std::atomic<uint64_t> audio_messages_ = 0;
  std::atomic<uint64_t> voiced_messages_ = 0;
  base::Guarded<std::deque<FakeAiSession>> sessions_;
  FakeWebSocketServer server_;  // Last: its thread uses the rest.
};

}  // namespace kelvaron::test
