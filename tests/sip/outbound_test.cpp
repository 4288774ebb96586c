#include "sip/engine_fixture.h"

namespace kelvaron::sip {
namespace {

using test::sdp_text;
using testing::HasSubstr;

constexpr auto proxy_challenge = R"(Proxy-Authenticate: Digest realm="proxy", nonce="p")";
constexpr auto challenge = R"(WWW-Authenticate: Digest realm="home", nonce="h", qop="auth-int,auth", opaque="o")";

class Outbound : public EngineAndPeerTest {
 protected:
  void SetUp() override {
    freeze_clock();
    start_engine();
  }

  PlacedInvite place() { return invite(peer_.address()); }
};

TEST_F(Outbound, ConfirmsOnceThroughLossRepeatsAndReordering) {
  auto placed = place();
  FakeCall remote = peer_.expect_call();
  pass(2s);
  EXPECT_EQ(remote.count("INVITE"), 3);
  for (const int status : {100, 180, 183}) remote.respond(status);
  pass(100s);
  EXPECT_EQ(remote.count("INVITE"), 3);

  const SipText ack = remote.answer(sdp_text(rtp_, "0 101"));
  EXPECT_EQ(ack.uri, fmt::format("sip:peer@{}", peer_.address()));
  remote.respond(180);
  remote.respond(200, {}, sdp_text());
  sync();
  EXPECT_EQ(remote.count("ACK"), 2);

  EXPECT_THAT(remote.request("INVITE", {}, sdp_text(rtp_, "8 0 101")).body, HasSubstr("20002 RTP/AVP 0 101\r\n"));
  EXPECT_EQ(remote.request("NOTIFY").status, 200);
  EXPECT_EQ(remote.hang_up().status, 200);
  EXPECT_EQ(all_states(placed),
            "Calling Trying(100) Early(180) Early(183) Confirmed(200) Updated Notify Terminated(RemoteBye)");
}

TEST_F(Outbound, RefusalsAreAcknowledgedEachTimeAndSilenceTimesOut) {
  auto refused = place();
  FakeCall remote = peer_.expect_call();
  remote.respond(486);
  remote.respond(486);
  EXPECT_EQ(remote.expect("ACK").header("Via"), remote.invite().header("Via"));
  EXPECT_EQ(all_states(refused), "Calling Terminated(Refused 486)");
  sync();
  EXPECT_EQ(remote.count("ACK"), 2);

  auto ignored = place();
  const FakeCall silent = peer_.expect_call();
  auto unsendable = invite(*net::SocketAddress::parse("[::1]:5060"));
  pass(32s);
  EXPECT_EQ(all_states(ignored), "Calling Terminated(Timeout)");
  EXPECT_EQ(silent.count("INVITE"), 7);
  EXPECT_EQ(all_states(unsendable), "Calling Terminated(Refused 503)");
  EXPECT_EQ(dialog_count(), 0);
}

// A stranger who has seen the INVITE's branch can neither end the call nor take it over, and is counted.
TEST_F(Outbound, AResponseFromAStrangerIsDroppedWhateverBranchItNames) {
  test::FakeSipPeer stranger({*net::IpAddress::parse("127.0.0.2"), 0});  // Not on the allowlist.
  auto placed = place();
  FakeCall remote = peer_.expect_call();
  remote.respond(180);
  stranger.send(test::sip_response(remote.invite(), 486), address());
  stranger.send(test::sip_response(remote.invite(), 200, {}, sdp_text(stranger.address())), address());
  pass(1s);
  EXPECT_EQ(engine_->counters().allowlist_drops, 2);
  EXPECT_EQ(stranger.count([](const SipText&) { return true; }), 0);

  remote.answer(sdp_text(rtp_, "0 101"));
  EXPECT_EQ(remote.hang_up().status, 200);
  EXPECT_EQ(all_states(placed), "Calling Early(180) Confirmed(200) Terminated(RemoteBye)");
}

TEST_F(Outbound, AnswersAProxyAndAServerButNotTheSameRealmTwice) {
  auto placed = place();
  peer_.expect_call().respond(407, {proxy_challenge});
  peer_.expect_call().respond(401, {challenge});
  FakeCall remote = peer_.expect_call();
  EXPECT_EQ(remote.invite().cseq, 3);
  EXPECT_TRUE(remote.invite().proves("secret") && remote.invite().proves("secret", "Proxy-Authorization"));
  EXPECT_EQ(remote.invite().parameter("Authorization", "opaque"), "o");
  EXPECT_EQ(remote.answer().header("Authorization"), remote.invite().header("Authorization"));

  const auto hangup = start(placed.dialog.hangup());
  peer_.respond(remote.expect("BYE"), 401, {challenge});
  const SipText bye = remote.expect_bye();
  EXPECT_TRUE(bye.proves("secret"));
  EXPECT_EQ(bye.cseq, 5);
  EXPECT_TRUE(finish(hangup));
  EXPECT_EQ(all_states(placed), "Calling Confirmed(200) Terminated(LocalBye)");

  for (const auto& [suffix, invites] : {std::pair{"", 2}, {", stale=TRUE", 5}}) {
    auto denied = place();
    for (int i = 0; i < invites; ++i) peer_.expect_call().respond(401, {std::string(challenge) + suffix});
    EXPECT_EQ(all_states(denied), "Calling Terminated(Refused 401)");
  }
}

TEST_F(Outbound, ACancelWaitsForAProvisionalResponse) {
  auto placed = place();
  FakeCall remote = peer_.expect_call();
  const auto hangup = start(placed.dialog.hangup());
  pass(1s);
  EXPECT_EQ(remote.count("CANCEL"), 0);
  remote.respond(100);
  EXPECT_EQ(remote.expect("CANCEL", 200).header("Via"), remote.invite().header("Via"));
  remote.respond(487);
  remote.expect("ACK");
  EXPECT_TRUE(finish(hangup));
  EXPECT_EQ(all_states(placed), "Calling Terminated(Cancelled)");
}

TEST_F(Outbound, ACancelledCallEndsWhateverThePeerDoes) {
  const std::function<void(FakeCall&)> reactions[] = {
      [](FakeCall& remote) {
        remote.answer();
        remote.expect_bye();
      },
      [](FakeCall& remote) {  // A proxy's own 487, and then the callee's answer.
        remote.respond(487, {}, "", "proxy");
        remote.expect("ACK");
        remote.answer();
        remote.expect_bye();
      },
      [](FakeCall& remote) { remote.respond(407, {proxy_challenge}); },
      [&](FakeCall& /*remote*/) { pass(32s); },
  };
  for (const auto& react : reactions) {
    auto placed = place();
    FakeCall remote = peer_.expect_call();
    remote.respond(180);
    sync();
    placed.dialog.abandon();
    remote.expect("CANCEL");
    react(remote);
    EXPECT_EQ(all_states(placed), "Calling Early(180) Terminated(Cancelled)");
    EXPECT_EQ(remote.count("INVITE"), 1);
  }
  EXPECT_EQ(dialog_count(), 0);
}

TEST_F(Outbound, ASecondForkIsAcknowledgedAndHungUp) {
  auto placed = place();
  FakeCall remote = peer_.expect_call();
  remote.answer();
  remote.respond(200, {}, sdp_text(), "fork");
  EXPECT_EQ(remote.expect("ACK").parameter("To", "tag"), "fork");
  EXPECT_EQ(remote.expect_bye().parameter("To", "tag"), "fork");
  remote.hang_up();
  EXPECT_EQ(all_states(placed), "Calling Confirmed(200) Terminated(RemoteBye)");
}

TEST_F(Outbound, DroppingTheLastHandleHangsUpAndCrossingByesEndOnce) {
  std::optional placed = place();
  FakeCall remote = peer_.expect_call();
  remote.answer();
  const runtime::CancellationToken ended = placed->dialog.ended();
  placed.reset();
  const SipText bye = remote.expect("BYE");
  EXPECT_EQ(remote.hang_up().status, 200);
  test::wait(ended.cancelled());
  peer_.respond(bye, 481);
  sync();
  EXPECT_EQ(dialog_count(), 0);
}

TEST_F(Outbound, LaterRequestsGoWhereTheAnswerSays) {
  test::FakeSipPeer other({*net::IpAddress::parse("127.0.0.2"), 0});  // Not on the allowlist.
  const std::string there = fmt::format("sip:{}", other.address());
  struct Case {
    test::SipLines lines;
    bool through_proxy;
    test::FakeSipPeer* hop;
    std::string uri;
    std::vector<std::string> routes;
  };
  const Case cases[] = {
      {{"Contact: <" + there + ">"}, false, &other, there, {}},
      {{"Contact: <" + there + ">"}, true, &peer_, there, {}},
      {{"Contact: <sip:10.1.2.3>"}, false, &peer_, "sip:10.1.2.3", {}},
      {{"Contact: <sip:end>", "Record-Route: <sip:far;lr>", "Record-Route: <" + there + ";lr>"},
       true,
       &other,
       "sip:end",
       {"<" + there + ";lr>", "<sip:far;lr>"}},
      {{"Contact: <sip:end>", "Record-Route: <" + there + ">"}, false, &other, there, {"<sip:end>"}},
  };
  for (const Case& each : cases) {
    auto placed = invite(peer_.address(), each.through_proxy);
    peer_.expect_call().respond(200, each.lines, sdp_text());
    each.hop->expect("ACK");
    const auto hangup = start(placed.dialog.hangup());
    const SipText bye = each.hop->expect("BYE");
    EXPECT_EQ(bye.uri, each.uri);
    EXPECT_EQ(bye.headers("Route"), each.routes);
    each.hop->respond(bye, 200);
    EXPECT_TRUE(finish(hangup));
  }
}

TEST_F(Outbound, ANamedTargetIsLookedUp) {
  test::FakeSipPeer other;
  auto placed = place();
  FakeCall remote = peer_.expect_call();
  EXPECT_TRUE(test::eventually([&] {
    remote.respond(200, {fmt::format("Contact: <sip:localhost:{}>", other.address().port)}, sdp_text());
    return other.count("ACK") > 0;
  }));
}

TEST_F(Outbound, NothingStartsWithABadCallIdOrAfterShutdown) {
  EXPECT_FALSE(engine_->dialogs().invite({.call_id = "a\r\nb"}));
  auto placed = place();
  // Once the stack has answered a later command it has taken the INVITE: a stack stopped before it first ran drops
  // what was posted to it, and the leg then sees the dialog lost, not cancelled.
  static_cast<void>(dialog_count());
  run(engine_->shutdown(1s));
  EXPECT_EQ(all_states(placed), "Calling Terminated(Cancelled)");
  EXPECT_FALSE(engine_->dialogs().invite({.call_id = "a"}));
}

}  // namespace
}  // namespace kelvaron::sip
