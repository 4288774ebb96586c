#include "legs/leg_fixture.h"
#include "support/fake_stun_server.h"

namespace kelvaron::legs {
namespace {

using sip::LegCause;
using test::eventually;
using testing::HasSubstr;

class Outbound : public LegTest {
 protected:
  template <class Event>
  static Event next(OutboundCallHandle& leg) {
    return std::get<Event>(test::wait(leg.next_event()).value());
  }

  /// The next event must be the end record of a call that never had media.
  void expect_unanswered(OutboundCallHandle& leg, LegCause cause, std::optional<uint16_t> sip_code = std::nullopt) {
    const auto record = next<CallLegOutcome>(leg);
    EXPECT_EQ(record.cause, cause);
    EXPECT_EQ(record.sip_code, sip_code);
    EXPECT_FALSE(record.released_by || record.codec || record.rtp_out != 0);
    expect_nothing_left();
  }

  std::string failure_of(OutboundCallRequest request) {
    const auto result = finish(dial(std::move(request)));
    return result ? "placed" : result.error().to_string();
  }
};

TEST_F(Outbound, TheInviteGoesThroughTheProxyAndItsProgressIsReportedInOrder) {
  config_.trunks[0].outbound_proxy = trunk_.address().to_string();
  config_.trunks[0].registrar = "127.0.0.9:5070";
  OutboundCallRequest request("carrier", " +3312 ");
  request.caller_id = "+3399";
  request.sip_call_id = "call-1";
  OutboundCallHandle leg = finish(dial(std::move(request))).value();
  trunk_.expect_call().respond(407, {R"(Proxy-Authenticate: Digest realm="proxy", nonce="n")"});

  FakeCall remote = trunk_.expect_call();
  const test::SipText& invite = remote.invite();
  EXPECT_TRUE(invite.proves(trunk_.password, "Proxy-Authorization"));
  EXPECT_EQ(invite.call_id, "call-1");
  EXPECT_EQ(invite.uri, "sip:003312@127.0.0.9");
  EXPECT_EQ(invite.uri_of("From"), "sip:003399@127.0.0.9");
  EXPECT_EQ(invite.uri_of("Contact"), fmt::format("sip:alice@{}", engine().local_address()));
  EXPECT_THAT(invite.body, HasSubstr(fmt::format("m=audio {} RTP/AVP 8 0 101\r\n", ports_[0])));

  for (const int status : {100, 180, 183, 182}) remote.respond(status);
  remote.answer(test::sdp_text(phone_.address(), "0"));
  next<Ringing>(leg);
  next<EarlyMedia>(leg);
  next<Ringing>(leg);
  EXPECT_EQ(next<Answered>(leg).codec, core::Codec::Pcmu);
  EXPECT_EQ(remote.request("NOTIFY").status, 200);
  remote.hang_up();
  EXPECT_EQ(next<CallLegOutcome>(leg).codec, "PCMU");

  std::vector<std::string> published;
  while (published.size() < 2) {
    const sip::SipEvent event = run(sip_events_.next_event()).value();
    if (const auto* answer = std::get_if<sip::OutboundAnswered>(&event)) published.push_back(answer->call_id);
    if (const auto* end = std::get_if<sip::OutboundEnded>(&event)) published.emplace_back(to_string(end->cause));
  }
  EXPECT_THAT(published, testing::ElementsAre("call-1", "answered"));
}

TEST_F(Outbound, ARefusalOrSilenceIsClassified) {
  const std::pair<uint16_t, LegCause> cases[] = {{486, LegCause::Busy},     {600, LegCause::Busy},
                                                 {404, LegCause::Rejected}, {603, LegCause::Rejected},
                                                 {480, LegCause::NoAnswer}, {503, LegCause::Failed}};
  for (const auto& [status, cause] : cases) {
    SCOPED_TRACE(status);
    OutboundCallHandle leg = finish(dial()).value();
    trunk_.expect_call().respond(status);
    expect_unanswered(leg, cause, status);
  }

  OutboundCallHandle leg = finish(dial()).value();
  const FakeCall ignored = trunk_.expect_call();
  EXPECT_THAT(ignored.call_id(), testing::MatchesRegex("kelvaron-[0-9a-f]{16}"));
  EXPECT_EQ(ignored.invite().uri_of("From"), "sip:alice@127.0.0.1");
  advance(32s);
  expect_unanswered(leg, LegCause::NoAnswer);
}

TEST_F(Outbound, ARingingCallIsCancelledEvenWhenTheAnswerCrosses) {
  for (const bool crossing : {false, true}) {
    for (const bool by_dropping : {false, true}) {
      std::optional<OutboundCallHandle> leg = finish(dial()).value();
      FakeCall remote = trunk_.expect_call();
      remote.respond(180);
      next<Ringing>(*leg);
      by_dropping ? leg.reset() : void(start(leg->hangup()));
      remote.expect("CANCEL", 200);
      if (crossing) {
        remote.answer(phone_sdp());
        remote.expect_bye();
      } else {
        remote.respond(487);
      }
      leg ? expect_unanswered(*leg, LegCause::NoAnswer) : expect_nothing_left();
    }
  }
}

// What reaches the call's port before the answer, the ringback of early media say, is not the callee speaking: the
// agent hears only what comes after the answer.
TEST_F(Outbound, TheAgentHearsNothingThatCameBeforeTheAnswer) {
  constexpr double ringback = 425;
  OutboundCallRequest request("carrier", "3000");
  request.ai = agent_;
  OutboundCallHandle leg = finish(dial(std::move(request))).value();
  FakeCall remote = trunk_.expect_call();
  phone_.connect(remote.invite().rtp_address());
  remote.respond(183, {}, phone_sdp());
  next<EarlyMedia>(leg);
  phone_.send_tone(ringback, 10);
  remote.answer(phone_sdp());
  next<Answered>(leg);

  const FakeAiSession agent = service_.next_session();
  phone_.play(loop(), phone_tone);
  ASSERT_TRUE(pass_until([&] { return agent.frames_heard(phone_tone) >= 10; }));
  EXPECT_EQ(agent.frames_heard(ringback), 0) << "what came before the answer reached the agent";
  remote.hang_up();
  EXPECT_EQ(next<CallLegOutcome>(leg).cause, LegCause::Answered);
}

TEST_F(Outbound, AnAnswerWhoseMediaCannotBeConnectedIsHungUpAsFailed) {
  const auto expect_failure = [&](const std::string& sdp, std::string_view logged) {
    OutboundCallRequest request("carrier", "3000");
    request.ai = agent_;
    OutboundCallHandle leg = finish(dial(std::move(request))).value();
    FakeCall remote = trunk_.expect_call();
    remote.answer(sdp);
    remote.expect_bye();
    expect_unanswered(leg, LegCause::Failed);
    EXPECT_TRUE(log_.contains(logged)) << logged;
  };
  expect_failure(test::sdp_text(phone_.address(), "18"), "200 OK with unparseable answer SDP");
  expect_failure(test::sdp_text({*net::IpAddress::parse("239.1.1.1"), 4000}), "multicast connection address");
  expect_failure(test::sdp_text({*net::IpAddress::parse("2001:db8::1"), 4000}), "cannot reach [2001:db8::1]:4000");
  service_.set_welcome(Welcome::Refuse);
  expect_failure(phone_sdp(), "ouverture session IA: ");
  EXPECT_EQ(engine().counters().outbound_answered, 0);
}

TEST_F(Outbound, ACallDroppedWhileItsAgentIsSetUpIsHungUpAtOnce) {
  service_.set_welcome(Welcome::Ignore);
  OutboundCallRequest request("carrier", "3000");
  request.ai = agent_;
  std::optional<OutboundCallHandle> leg = finish(dial(std::move(request))).value();
  FakeCall remote = trunk_.expect_call();
  EXPECT_EQ(service_.sessions_seen(), 0);
  remote.answer(phone_sdp());
  service_.next_session();
  leg.reset();
  remote.expect_bye();
  advance(10s);  // The set-up runs into its own limit.
}

TEST_F(Outbound, APlacementThatFailsSendsNothing) {
  for (const char* number : {"12\r\nVia: x", "12 34", "sip:desk@elsewhere", "1>;x=<"}) {
    EXPECT_THAT(failure_of({"carrier", number}), HasSubstr("outbound INVITE failed: invalid callee URI: "));
    OutboundCallRequest request("carrier", "3000");
    request.caller_id = number;
    EXPECT_THAT(failure_of(std::move(request)), HasSubstr("outbound INVITE failed: invalid caller URI: "));
  }
  // Refused by the stack once the port is open: the opening and the pair go back.
  OutboundCallRequest unsendable("carrier", "3000");
  unsendable.sip_call_id = "two words";
  EXPECT_EQ(failure_of(std::move(unsendable)), R"(outbound INVITE failed: invite: invalid Call-ID "two words")");
  ASSERT_TRUE(eventually([&] { return firewall_->open.lock()->empty(); }));
  EXPECT_EQ(engine().rtp_ports().free_count(), engine().rtp_ports().total_pairs());

  firewall_->answer = Firewall::Answer::Failure;
  EXPECT_EQ(failure_of({"carrier", "*21#"}), "RTP port allocation failed: firewall worker channel closed");
  settle();
  EXPECT_EQ(trunk_.count("INVITE"), 0);
  EXPECT_EQ(engine().counters().outbound_invites, 0);
}

TEST_F(Outbound, APlacementAbandonedAtAnyWaitGivesEverythingBack) {
  test::FakeStunServer stun;
  stun.fall_silent();
  config_.stun_server = stun.address();
  const auto probing = dial();
  ASSERT_TRUE(eventually([&] { return stun.askers().back().port == config_.rtp_port_range.start; }));
  probing.abort();
  expect_nothing_left();

  firewall_->answer = Firewall::Answer::None;
  const auto opening = dial();
  ASSERT_TRUE(eventually([&] { return !firewall_->open.lock()->empty(); }));
  opening.abort();
  expect_nothing_left();
  EXPECT_EQ(trunk_.count("INVITE"), 0);
}

}  // namespace
}  // namespace kelvaron::legs
