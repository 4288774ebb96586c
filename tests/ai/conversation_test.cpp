#include "ai/backend_test.h"
#include "ai/engine/message_reading.h"
#include "ai/engine/session_task.h"
#include "support/tone.h"

namespace kelvaron::ai {
namespace {

using enum ReleaseReason::Kind;
using media::AudioFrame;

class Conversation : public BackendTest {
 protected:
  /// Returns once the session has handled the frame.
  void say(const AiSession& session, int16_t level) {
    wait(session.caller_audio.send(AudioFrame(media::frame_samples, level)));
    settle();
  }

  [[nodiscard]] size_t nudges() const { return log_.count("silence: nudge de relance"); }
};
FOR_BOTH_BACKENDS(Conversation);

TEST_P(Conversation, CarriesAudioBothWaysAtEachSidesRate) {
  auto [session, agent] = open();
  for (size_t i = 0; i < 10; ++i) wait(session.caller_audio.send(test::tone(1000, 160, 8000, i * 160)));
  ASSERT_TRUE(eventually([&] { return agent.heard().size() == agent.heard_rate() / 5; }));
  EXPECT_EQ(agent.frames_heard(1000), 10);

  advance(1501ms);
  agent.speak_tone(400, 200ms);
  AudioFrame played;
  while (played.size() < 1600) std::ranges::copy(wait(session.agent_audio.recv()).value(), std::back_inserter(played));
  EXPECT_EQ(played.size(), 1600);
  EXPECT_EQ(test::frames_with_tone(played, 400), 10);
  EXPECT_EQ(next<event::FirstAudio>(session).ttft_ms, 1501);
  EXPECT_EQ(session.events.size(), 0);
  EXPECT_EQ(log_.count("TTFT au-dessus du seuil"), 1);

  session.caller_audio.reset();
  EXPECT_TRUE(nothing_is_left());
  EXPECT_EQ(session.release_reason.get(), std::nullopt);
  EXPECT_FALSE(session.ended.is_set());
}

TEST_P(Conversation, ALongSpeechInOneMessageComesWholeAndBeforeWhatFollowsIt) {
  auto [session, agent] = open();
  const AudioFrame speech = test::tone(400, 12 * longest_audio_event + 5, FakeAiSession::speech_rate);
  const AudioFrame more = test::tone(400, 30, FakeAiSession::speech_rate, speech.size());
  ASSERT_GT(agent.speech(speech).size(), longest_message_read_inline);
  agent.speak(speech);
  agent.transcribe_agent("ensuite");
  agent.speak(more);

  media::DownsampleState conversion;
  AudioFrame expected = media::downsample_3x(conversion, speech);
  const size_t before_text = expected.size();
  std::ranges::copy(media::downsample_3x(conversion, more), std::back_inserter(expected));
  // The session hands on the speech before it reads the text that came after it.
  next<event::Transcript>(session);
  AudioFrame played;
  while (auto chunk = session.agent_audio.try_recv()) std::ranges::copy(*chunk, std::back_inserter(played));
  ASSERT_GE(played.size(), before_text);
  while (played.size() < expected.size()) {
    std::ranges::copy(wait(session.agent_audio.recv()).value(), std::back_inserter(played));
  }
  EXPECT_EQ(played, expected);
}

TEST_P(Conversation, AFirstAnswerJustAtTheThresholdIsNoWarning) {
  auto [session, agent] = open();
  advance(1500ms);
  agent.speak_tone(400, 20ms);
  EXPECT_EQ(next<event::FirstAudio>(session).ttft_ms, 1500);
  EXPECT_EQ(log_.count("TTFT au-dessus du seuil"), 0);
  EXPECT_EQ(log_.count("TTFT (premier audio agent)"), 1);
}

TEST_P(Conversation, OnlyGeminiIsSentTheCallerWithoutWhatLiesBelowSpeech) {
  auto [session, agent] = open();
  for (int i = 0; i < 25; ++i) say(session, 4000);
  ASSERT_TRUE(eventually([&] { return agent.heard().size() == agent.heard_rate() / 2; }));
  // A level that does not change is all below speech: the high-pass filter lets it die away.
  const int16_t last = agent.heard().back();
  if (GetParam() == AiProtocol::Gemini) {
    EXPECT_LT(std::abs(last), 40);
  } else {
    EXPECT_EQ(last, 4000);
  }
}

TEST_P(Conversation, TheCallerIsNotHeardUntilTheGreetingHasBegun) {
  request_.first_message = "Hello";
  auto [session, agent] = open();
  agent.transcribe_agent("Hello");
  next<event::Transcript>(session);
  say(session, 9000);
  agent.speak_tone(400, 20ms);
  next<event::FirstAudio>(session);
  say(session, 0);
  ASSERT_TRUE(eventually([&] { return !agent.heard().empty(); }));
  EXPECT_THAT(agent.heard(), testing::Each(0));
}

TEST_P(Conversation, KeepsATranscriptAndReportsBargeIn) {
  auto [session, agent] = open();
  agent.transcribe_agent("Bonjour");
  agent.transcribe_agent("madame");
  agent.interrupt();
  agent.send("not JSON");
  agent.send(either(R"({"goAway":{}})", R"({"type":"error","error":{"message":"oops"}})"));
  agent.transcribe_agent("Oui ?");
  agent.end_turn();
  agent.transcribe_agent("Allô ?");
  agent.interrupt();
  EXPECT_TRUE(next<event::Transcript>(session).from_agent);
  next<event::BargeIn>(session);
  next<event::BargeIn>(session);
  advance(2s);
  agent.transcribe_caller("Pardon");
  EXPECT_FALSE(next<event::Transcript>(session).from_agent);
  agent.transcribe_caller(std::string(Transcript::max_bytes, 'x'));
  next<event::Transcript>(session);
  EXPECT_EQ(render_transcript(session.transcript),
            "[00:00:00] ASSISTANT: Bonjour madame\n[00:00:00] ASSISTANT: Oui ?\n[00:00:00] ASSISTANT: Allô ?\n"
            "[00:00:02] USER: Pardon\n[transcript tronqué]\n");
  EXPECT_TRUE(log_.contains(either("Gemini goAway (fermeture imminente)", "openai error (non fatal)")));
}

TEST_P(Conversation, SilenceBringsTwoNudgesAndThenTheEnd) {
  auto [session, agent] = open();
  advance(9s);
  EXPECT_EQ(nudges(), 0);
  advance(11s);
  EXPECT_EQ(nudges(), 2);
  EXPECT_EQ(agent.next_prompt().size(), 245);
  advance(29s);
  EXPECT_FALSE(session.ended.is_set());
  advance(1s);
  EXPECT_EQ(next<event::Ended>(session).reason.kind, SilenceTimeout);
  EXPECT_TRUE(session.ended.is_set());
  EXPECT_EQ(nudges(), 2);
  EXPECT_TRUE(nothing_is_left());
}

TEST_P(Conversation, ANudgeDueWithTheHangUpGivesWayToIt) {
  settings_.silence_nudge = 30s;
  auto [session, agent] = open();
  advance(30s);
  ASSERT_TRUE(session.ended.is_set());
  EXPECT_EQ(next<event::Ended>(session).reason.kind, SilenceTimeout);
  EXPECT_EQ(nudges(), 0);
}

TEST_P(Conversation, TheCallersVoicePutsOffTheSilenceEvenBeforeTheGreeting) {
  request_.first_message = "Hello";
  auto [session, agent] = open();
  advance(9s);
  say(session, 9000);
  advance(9s);
  EXPECT_EQ(nudges(), 0);
  advance(1s);
  EXPECT_EQ(nudges(), 1);
  EXPECT_THAT(agent.heard(), testing::Each(0));
}

TEST_P(Conversation, SpeechPutsOffTheSilenceAndOnlyWordsGiveTheNudgesBack) {
  settings_.max_nudges = 1;
  request_.playout_clock.emplace();
  auto [session, agent] = open();
  advance(9s);
  say(session, -32768);
  advance(9s);
  request_.playout_clock->mark_playout(runtime::now());
  advance(9s);
  EXPECT_EQ(nudges(), 0);
  say(session, 2500);
  advance(1s);
  EXPECT_EQ(nudges(), 1);

  say(session, 2501);
  advance(20s);
  EXPECT_EQ(nudges(), 1);
  agent.transcribe_caller("oui");
  next<event::Transcript>(session);
  advance(10s);
  EXPECT_EQ(nudges(), 2);
}

TEST_P(Conversation, BeforeTheAnswerSilenceDoesNotCount) {
  request_.arm_on_first_audio = true;
  settings_.silence_nudge = 0s;
  auto [session, agent] = open();
  advance(1h);
  say(session, 0);
  advance(29s);
  EXPECT_FALSE(session.ended.is_set());
  advance(1s);
  EXPECT_TRUE(session.ended.is_set());
  EXPECT_EQ(nudges(), 0);
}

TEST_P(Conversation, ALostServiceEndsTheSessionEvenWhenTheCallLegIsNotListening) {
  for (const auto leave : {&FakeAiSession::close, &FakeAiSession::vanish}) {
    auto [session, agent] = open();
    for (int i = 0; i < 70; ++i) agent.interrupt();
    for (int i = 0; i < 514; ++i) agent.speak(AudioFrame(3));
    agent.transcribe_caller("last words");
    (agent.*leave)();
    wait(session.ended.wait());
    EXPECT_EQ(session.release_reason.get().value().kind, Remote);
    EXPECT_THAT(render_transcript(session.transcript).value_or(""), testing::HasSubstr("last words"));
    EXPECT_EQ(session.events.size(), 64);
    EXPECT_TRUE(nothing_is_left());
  }
  EXPECT_EQ(log_.count("playout en retard, trame agent perdue"), 4);
}

TEST_P(Conversation, AServiceThatStopsReadingCostsFramesAndIsStillHungUpOn) {
  auto [session, agent] = open();
  agent.stall();
  // Far more than the socket's buffers and the writer's queue hold.
  for (int i = 0; i < 1000 && !log_.contains("saturé, trame appelant perdue"); ++i) {
    wait(session.caller_audio.send(AudioFrame(16000)));
    settle();
  }
  ASSERT_TRUE(log_.contains("saturé, trame appelant perdue"));
  agent.interrupt();
  next<event::BargeIn>(session);

  session.caller_audio.reset();
  advance(1s);
  EXPECT_TRUE(nothing_is_left());
}

TEST_P(Conversation, ManySessionsRunAtOnceOnAServiceThatKeepsNoRecord) {
  const FakeAiService busy(
      {.on_setup = [](const FakeAiSession& agent) { agent.speak_half_the_time(400, 80ms); }, .record = false});
  settings_.endpoint_override = busy.url(GetParam());
  std::vector<AiSession> sessions;
  while (sessions.size() < 20) sessions.push_back(finish(start_opening()).value());
  for (AiSession& session : sessions) {
    wait(session.caller_audio.send(AudioFrame(media::frame_samples)));
    EXPECT_EQ(test::frames_with_tone(wait(session.agent_audio.recv()).value(), 400), 2);
  }
  EXPECT_TRUE(eventually([&] { return busy.audio_messages_heard() == sessions.size(); }));
  sessions.clear();
  EXPECT_TRUE(eventually([&] { return busy.open_connections() == 0; }));
}

/// A session task on queues of the test's own, so that the writer can be gone while the service's events still come.
class SessionTask : public test::RuntimeTest {
 protected:
  struct Ends {
    runtime::Sender<AudioFrame> caller_audio;
    runtime::Sender<ServerEvent> server_events;
    runtime::Receiver<AiEvent> events;
    ReleaseReasonSlot release_reason;
    runtime::Flag ended;
  };

  static constexpr Dialect dialect{.name = "Test",
                                   .log_target = "test",
                                   .caller_audio = [](std::span<const int16_t> /*frame*/,
                                                      CallerAudioState& /*state*/) { return std::string("audio"); },
                                   .prompt = [](std::string_view text) { return std::string(text); }};

  SessionTask() { freeze_clock(); }

  Ends start_without_writer() {
    auto [caller_sender, caller_receiver] = runtime::channel<AudioFrame>(8);
    auto [server_sender, server_receiver] = runtime::channel<ServerEvent>(8);
    auto [event_sender, event_receiver] = runtime::channel<AiEvent>(8);
    auto [agent_sender, agent_receiver] = runtime::channel<AudioFrame>(8);
    auto writer = runtime::channel<std::string>(8).first;  // Its receiving end is gone at once.
    Ends ends{std::move(caller_sender), std::move(server_sender), std::move(event_receiver)};
    const Instant now = runtime::now();
    start(run_session({.links = {.dialect = &dialect,
                                 .call_id = "call 1",
                                 .writer = std::move(writer),
                                 .events = std::move(event_sender),
                                 .tool_log = std::make_shared<ToolCallLog>(),
                                 .release_reason = ends.release_reason,
                                 .ended = ends.ended},
                       .caller_audio = std::move(caller_receiver),
                       .server_events = std::move(server_receiver),
                       .agent_audio = std::move(agent_sender),
                       .transcript = std::make_shared<base::Guarded<Transcript>>(Transcript(now)),
                       .started = now,
                       .ttft_threshold_ms = 1500,
                       .hold_caller_audio = false,
                       .watchdog = SilenceWatchdog(BackendConfig(), now),
                       .watchdog_armed = true,
                       .builtin_tools = BuiltinTools(AiSessionRequest{.call_id = "call 1"})}));
    return ends;
  }
};

TEST_F(SessionTask, AWriterThatIsGoneEndsTheSessionInErrorThoughTheServiceStillTalks) {
  for (const bool by_nudge : {false, true}) {
    Ends ends = start_without_writer();
    if (by_nudge) {
      advance(10s);
    } else {
      wait(ends.caller_audio.send(AudioFrame(media::frame_samples, 0)));
    }
    wait(ends.ended.wait());
    EXPECT_EQ(ends.release_reason.get().value().kind, Error) << by_nudge;
    EXPECT_TRUE(std::holds_alternative<event::Ended>(wait(ends.events.recv()).value()));
    EXPECT_TRUE(log_.contains(by_nudge ? "websocket Test fermé (nudge)" : "websocket Test fermé (envoi audio)"));
  }
}

}  // namespace
}  // namespace kelvaron::ai
