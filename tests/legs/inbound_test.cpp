#include "legs/leg_fixture.h"
#include "support/fake_stun_server.h"

namespace kelvaron::legs {
namespace {

using test::eventually;
using testing::HasSubstr;

class Inbound : public LegTest {
 protected:
  template <class Answering>
  static std::string failure_of(const Answering& answering) {
    const auto result = finish(answering);
    return result ? "answered" : result.error().to_string();
  }
};

TEST_F(Inbound, TheAnswerWaitsForTheLaterOfTheAgentAndTheDelay) {
  config_.answer_delay = 3s;
  service_.set_welcome(Welcome::Unconfirmed);
  for (const Duration setup_time : {1s, 4s}) {
    auto [remote, answering] = ring(agent_);
    const FakeAiSession agent = service_.next_session();
    std::ignore = agent.setup();
    advance(setup_time);
    EXPECT_EQ(remote.count(200), 0);
    agent.confirm_setup();
    if (setup_time < config_.answer_delay) {
      advance(config_.answer_delay - setup_time - 1ms);
      EXPECT_EQ(remote.count(200), 0);
      advance(1ms);
    }
    EXPECT_EQ(remote.final_response().status, 200);
    remote.hang_up();
  }
}

TEST_F(Inbound, TheAnswerAnnouncesTheMappedPortAndHoldsTheAgentBack) {
  const test::FakeStunServer stun("203.0.113.7", 100);
  config_.stun_server = stun.address();
  agent_.initial_silence = 1s;
  auto [remote, answering] = ring(agent_);
  EXPECT_EQ(remote.final_response().rtp_address().to_string(), fmt::format("203.0.113.7:{}", ports_[0] + 100));

  const FakeAiSession agent = service_.next_session();
  agent.speak_tone(agent_tone, 200ms);
  agent.interrupt();
  agent.call_tool("1", "transfer_call");
  agent.next_tool_reply();  // So the speech has arrived.
  advance(980ms);
  EXPECT_EQ(phone_.frames_with_tone(agent_tone), 0);
  advance(600ms);
  EXPECT_GE(phone_.frames_with_tone(agent_tone), 9);
  remote.hang_up();
}

TEST_F(Inbound, ACancelDuringTheSetUpOrTheDelayGetsNothingBut487) {
  config_.answer_delay = 3s;
  const std::pair<Welcome, std::string> cases[] = {{Welcome::Ignore, "call cancelled during AI establishment"},
                                                   {Welcome::Unconfirmed, "call cancelled during AI establishment"},
                                                   {Welcome::Confirm, "call cancelled during answer delay"}};
  for (const auto& [welcome, error] : cases) {
    service_.set_welcome(welcome);
    auto [remote, answering] = ring(agent_);
    const FakeAiSession agent = service_.next_session();
    if (welcome == Welcome::Confirm) {
      agent.call_tool("1", "transfer_call");
      agent.next_tool_reply();  // So the session is up.
    }
    remote.cancel();
    EXPECT_EQ(remote.final_response().status, 487);
    EXPECT_THAT(failure_of(answering), HasSubstr(error));
    expect_nothing_left();
  }
  EXPECT_EQ(engine().counters().inbound_rejected, 0);
}

TEST_F(Inbound, ACallThatCannotBeAnsweredIsRefused) {
  const auto expect_refusal = [&](int status, std::string_view error) {
    auto [remote, answering] = ring(agent_);
    EXPECT_EQ(remote.final_response().status, status);
    EXPECT_THAT(failure_of(answering), HasSubstr(error));
  };
  {
    const auto taken = std::pair(engine().rtp_ports().allocate(), engine().rtp_ports().allocate());
    expect_refusal(503, "RTP port allocation failed: no RTP ports available in range " + ports_.range());
  }
  firewall_->answer = Firewall::Answer::Failure;
  expect_refusal(503, "RTP port allocation failed: firewall worker channel closed");
  service_.set_welcome(Welcome::Refuse);
  expect_refusal(480, "SIP transport error: établissement session IA: ");
}

TEST_F(Inbound, AnAnswerAbandonedAtAnyWaitTellsTheCallerAndGivesEverythingBack) {
  test::FakeStunServer stun;
  stun.fall_silent();
  config_.stun_server = stun.address();
  config_.answer_delay = 1s;
  const auto abandon = [&](int status, const std::function<void(const FakeAiSession&)>& reach_the_wait) {
    auto [remote, answering] = ring(agent_);
    reach_the_wait(service_.next_session());
    settle();
    answering.abort();
    EXPECT_EQ(remote.final_response().status, status);
    expect_nothing_left();
  };
  const auto reach_delay = [](const FakeAiSession& agent) {
    agent.call_tool("1", "transfer_call");
    agent.next_tool_reply();
  };

  abandon(503, reach_delay);
  abandon(503, [&](const FakeAiSession& agent) {
    reach_delay(agent);
    advance(1s);
    ASSERT_TRUE(eventually([&] { return stun.askers().back().port == config_.rtp_port_range.start; }));
  });
  firewall_->answer = Firewall::Answer::None;
  abandon(503, [&](const FakeAiSession& agent) {
    reach_delay(agent);
    advance(1s);
    ASSERT_TRUE(eventually([&] { return !firewall_->open.lock()->empty(); }));
  });
  service_.set_welcome(Welcome::Unconfirmed);
  abandon(486, [](const FakeAiSession& agent) { std::ignore = agent.setup(); });
}

// The look-up of the public port can outlast the start of a shutdown; the call then gets the 503 that it would have got
// a moment later, not an answer that the shutdown hangs up at once.
TEST_F(Inbound, AShutdownDuringTheLookUpOfThePublicPortRefusesTheCall) {
  test::FakeStunServer stun;
  stun.fall_silent();
  config_.stun_server = stun.address();
  const runtime::CancellationToken shutdown;
  auto [remote, answering] = ring(agent_, {}, shutdown);
  const FakeAiSession agent = service_.next_session();
  agent.call_tool("1", "transfer_call");
  agent.next_tool_reply();  // So the session is up, and the answer goes on to the look-up.
  ASSERT_TRUE(eventually([&] { return stun.askers().back().port == config_.rtp_port_range.start; }));
  shutdown.cancel();
  advance(1s);  // The look-up gives up, and the port as it is would be announced.
  EXPECT_EQ(remote.final_response().status, 503);
  EXPECT_EQ(remote.count(200), 0);
  EXPECT_THAT(failure_of(answering), HasSubstr("refused: the daemon is shutting down"));
}

TEST_F(Inbound, ASessionThatIsNoLongerRefreshedIsHungUp) {
  Call call = connect(Direction::Inbound, std::nullopt, {"Session-Expires: 90", "Supported: timer"});
  const auto agrees = [](const test::SipText& sent) {
    return sent.header("Session-Expires") == "90;refresher=uac" && sent.header("Require") == "timer";
  };
  EXPECT_GE(trunk_.count(agrees), 1);
  const auto pass = [&](Duration length) {
    trunk_.request(engine().local_address(), "OPTIONS");
    settle();
    runtime::clock_control::skip(length);
    settle();
  };
  pass(100s);
  EXPECT_EQ(call.remote.request("UPDATE").status, 200);
  pass(119s);
  EXPECT_EQ(call.remote.count("BYE"), 0);
  pass(1s);
  call.remote.expect_bye();
  EXPECT_EQ(call.outcome().released_by, "session_timer");
}

}  // namespace
}  // namespace kelvaron::legs
