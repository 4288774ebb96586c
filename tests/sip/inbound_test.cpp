#include "sip/engine_fixture.h"
#include "support/child_process.h"
#include "support/own_network.h"

namespace kelvaron::sip {
namespace {

using test::sdp_text;
using testing::ElementsAre;
using testing::HasSubstr;

class Inbound : public EngineAndPeerTest {
 protected:
  struct Established {
    FakeCall remote;
    IncomingCall call;
    SipText answer;
  };

  void SetUp() override {
    freeze_clock();
    config_.trunks = {peer_.trunk("carrier", false)};
    config_.dispatch_limit = 2;
    start_engine();
  }

  Established establish(test::FakeInvite invite = {}) {
    FakeCall remote = peer_.call(address(), std::move(invite));
    auto call = next<IncomingCall>();
    accept(call);
    const SipText answer = remote.final_response();
    sync();
    return {remote, std::move(call), answer};
  }
};

TEST_F(Inbound, RingsAnswersAndEndsThroughLossAndRepeats) {
  FakeCall remote = peer_.call(address(), {.lines = {"x: 1800"}});
  const SipText ringing = remote.expect(180);
  remote.send(remote.invite());
  sync();
  EXPECT_EQ(remote.count(180), 2);

  auto call = next<IncomingCall>();
  EXPECT_THAT(std::tie(call.call_id, call.did, call.caller), testing::FieldsAre(remote.call_id(), "1000", "2000"));
  EXPECT_EQ(call.session_timer->response_headers().front().value, "1800;refresher=uac");
  accept(call);
  const SipText answer = remote.expect(200);
  EXPECT_EQ(answer.header("To"), ringing.header("To"));
  EXPECT_EQ(answer.rtp_address(), rtp_);

  remote.send(remote.invite());
  pass(12s);
  EXPECT_EQ(remote.count(200), 6);  // At 0, 0.5, 1.5, 3.5, 7.5 and 11.5 s.
  remote.ack(answer);
  pass(60s);
  EXPECT_EQ(remote.count(200), 6);
  EXPECT_FALSE(call.cancel.is_cancelled());

  const SipText bye = remote.make("BYE");
  remote.send(bye);
  remote.send(bye);
  EXPECT_EQ(next<CallEnded>().reason, CallEndReason::RemoteBye);
  sync();
  EXPECT_EQ(peer_.count([](const SipText& each) { return each.method == "BYE" && each.status == 200; }), 2);
  EXPECT_TRUE(call.cancel.is_cancelled());
  EXPECT_EQ(remote.hang_up().status, 481);
  EXPECT_FALSE(run(call.dialog.hangup()));
  EXPECT_EQ(engine_->counters().invites_accepted, 1);
  EXPECT_EQ(dialog_count(), 0);
}

TEST_F(Inbound, ACallIsDecidedOnceAndARefusalIsRepeatedUntilItsAck) {
  FakeCall remote = peer_.call(address());
  {
    auto call = next<IncomingCall>();
    EXPECT_TRUE(call.reject(404));
    EXPECT_EQ(call.reject(486).error().to_string(), "dialog operation failed: call already answered/rejected");
    EXPECT_FALSE(call.claim());
  }
  const SipText refusal = remote.expect(404);
  pass(2s);
  remote.ack(refusal);
  pass(60s);
  EXPECT_EQ(remote.count(404), 3);
  EXPECT_EQ(remote.count(486), 0);
  EXPECT_EQ(next<CallEnded>().reason, CallEndReason::Declined);
  EXPECT_EQ(engine_->counters().inbound_rejected, 1);
}

TEST_F(Inbound, DroppingACallAtAnyStageEndsIt) {
  FakeCall untouched = peer_.call(address());
  next<IncomingCall>();
  EXPECT_EQ(untouched.final_response().status, 486);
  EXPECT_EQ(log_.count("dropped without answer/reject"), 1);

  FakeCall claimed = peer_.call(address());
  EXPECT_TRUE(next<IncomingCall>().claim());
  EXPECT_EQ(claimed.final_response().status, 503);

  FakeCall answered = establish().remote;
  answered.expect_bye();
  sync();
  EXPECT_EQ(dialog_count(), 0);
}

TEST_F(Inbound, ACancelEndsARingingCallAndComesTooLateForAnAnsweredOne) {
  FakeCall early = peer_.call(address());
  auto cancelled = next<IncomingCall>();
  EXPECT_EQ(early.cancel().status, 200);
  EXPECT_EQ(early.final_response().status, 487);
  EXPECT_EQ(next<CallEnded>().reason, CallEndReason::Cancelled);
  EXPECT_TRUE(cancelled.cancel.is_cancelled());
  EXPECT_FALSE(cancelled.dialog.accept({}, "late"));
  EXPECT_THAT(cancelled.reject(480).error().to_string(), HasSubstr("reject failed: "));

  FakeCall late = peer_.call(address());
  auto answered = next<IncomingCall>();
  accept(answered);
  EXPECT_EQ(late.cancel().status, 200);
  EXPECT_EQ(late.final_response().status, 200);
  EXPECT_FALSE(answered.cancel.is_cancelled());
}

TEST_F(Inbound, ARingingCallPutsOffASecondOfferAndEndsAtABye) {
  FakeCall remote = peer_.call(address());
  const test::SipLines early_dialog{"To: " + remote.expect(180).header("To")};
  const auto call = next<IncomingCall>();
  const SipText put_off = remote.request("UPDATE", early_dialog, sdp_text());
  EXPECT_EQ(put_off.status, 500);
  EXPECT_NE(put_off.header("Retry-After"), "");
  EXPECT_EQ(remote.request("UPDATE", early_dialog).status, 200);

  EXPECT_EQ(remote.request("BYE", early_dialog).status, 200);
  EXPECT_EQ(remote.final_response().status, 487);
  EXPECT_EQ(next<CallEnded>().reason, CallEndReason::RemoteBye);
}

TEST_F(Inbound, OurByeWaitsForTheAckAndTheCallEndsWithoutEither) {
  FakeCall slow = peer_.call(address());
  auto call = next<IncomingCall>();
  accept(call);
  const auto hangup = start(call.dialog.hangup());
  const SipText answer = slow.expect(200);
  pass(5s);
  EXPECT_EQ(slow.count("BYE"), 0);
  slow.ack(answer);
  pass(32s);
  EXPECT_EQ(slow.count("BYE"), 11);
  EXPECT_EQ(finish(hangup).error().to_string(), "BYE: request timed out");
  EXPECT_EQ(next<CallEnded>().reason, CallEndReason::Other);

  FakeCall gone = peer_.call(address());
  auto unacknowledged = next<IncomingCall>();
  accept(unacknowledged);
  gone.expect(200);
  pass(32s);
  gone.expect("BYE");
  EXPECT_EQ(next<CallEnded>().reason, CallEndReason::Timeout);
}

// A peer of RFC 2543 acknowledges a 2xx under the INVITE's own branch: that ACK is the dialog's all the same.
TEST_F(Inbound, AnAckUnderTheInvitesBranchConfirmsTheAnswer) {
  FakeCall remote = peer_.call(address());
  auto call = next<IncomingCall>();
  accept(call);
  const SipText answer = remote.expect(200);
  remote.ack(answer, "", {"Via: " + remote.invite().header("Via")});
  pass(40s);
  EXPECT_EQ(remote.count(200), 1);
  EXPECT_EQ(remote.count("BYE"), 0);
  EXPECT_FALSE(call.cancel.is_cancelled());
  EXPECT_EQ(remote.hang_up().status, 200);
  EXPECT_EQ(next<CallEnded>().reason, CallEndReason::RemoteBye);
}

TEST_F(Inbound, RefreshesGetTheStoredAnswerAndHoldItsMatchingDirection) {
  auto [remote, call, answer] = establish({.lines = {"Session-Expires: 90"}});
  const runtime::Flag expired =
      on_loop([&] { return SessionTimer::start(call.call_id, 90, call.dialog.refreshed(), call.cancel); });
  pass(100s);
  const SipText refreshed = remote.request("INVITE", {"Session-Expires: 600"}, sdp_text(rtp_, "8 0 101"));
  EXPECT_EQ(refreshed.body, answer.body);
  EXPECT_EQ(refreshed.header("Session-Expires"), "90;refresher=uac");
  // Whoever put the Session-Expires in, a caller named to refresh is required to (RFC 4028 §9).
  const std::tuple<test::SipLines, const char*, const char*> agreements[] = {
      {{"Session-Expires: 90", "Supported: timer"}, "90;refresher=uac", "timer"},
      {{"Session-Expires: 90;refresher=uas", "k: timer"}, "90;refresher=uas", ""},
      {{"Session-Expires: 90"}, "90;refresher=uac", "timer"},
  };
  for (const auto& [lines, agreed, required] : agreements) {
    const SipText agreement = remote.request("UPDATE", lines);
    EXPECT_EQ(agreement.header("Session-Expires"), agreed);
    EXPECT_EQ(agreement.header("Require"), required) << agreed;
  }

  EXPECT_THAT(remote.request("INVITE", {}, sdp_text({{}, 4000}, "0 101", "sendonly")).body,
              testing::AllOf(HasSubstr("a=recvonly"), HasSubstr(" 2 IN IP4")));
  EXPECT_THAT(remote.request("INVITE").body, testing::AllOf(HasSubstr("a=sendrecv"), HasSubstr(" 3 IN IP4")));
  const std::pair<SipText, const char*> refusals[] = {
      {remote.request("INVITE", {}, sdp_text(rtp_, "8")),
       "305 kelvarond \"the media format of the call is not offered\""},
      {remote.request("INVITE", {}, sdp_text({*net::IpAddress::parse("::1"), 4000}, "0")), "301 kelvarond"},
      {remote.request("INVITE", {}, sdp_text({*net::IpAddress::parse("239.1.1.1"), 4000}, "0")), "330 kelvarond"},
      {remote.request("UPDATE", {}, sdp_text({*net::IpAddress::parse("ff02::1"), 4000}, "0")), "330 kelvarond"},
      {remote.request("UPDATE", {}, sdp_text({*net::IpAddress::parse("255.255.255.255"), 4000}, "0", "sendonly")),
       "399 kelvarond \"broadcast media is not accepted\""},
  };
  for (const auto& [refusal, warning] : refusals) {
    EXPECT_EQ(refusal.status, 488);
    EXPECT_THAT(refusal.header("Warning"), testing::StartsWith(warning));
  }
  // A hold by the unspecified address is still answered, and with the description of before the refusals.
  EXPECT_THAT(remote.request("INVITE", {}, sdp_text({{}, 4000}, "0 101")).body, HasSubstr(" 3 IN IP4"));
  pass(100s);
  EXPECT_EQ(remote.request("UPDATE").body, "");
  pass(119s);
  EXPECT_EQ(remote.request("INVITE", {}, sdp_text(rtp_, "8")).status, 488);
  EXPECT_EQ(remote.request("INVITE", {}, sdp_text({*net::IpAddress::parse("::1"), 4000}, "0")).status, 488);
  EXPECT_EQ(remote.request("UPDATE", {"Session-Expires: 30"}).status, 422);
  EXPECT_FALSE(expired.is_set());
  pass(1s);
  EXPECT_TRUE(expired.is_set());
  EXPECT_FALSE(call.cancel.is_cancelled());
}

TEST_F(Inbound, RequestsInsideADialogAreCheckedAndAnswered) {
  auto [remote, call, answer] = establish();
  const SipText overtaken = remote.make("BYE");
  const std::pair<const char*, int> cases[] = {
      {"OPTIONS", 200}, {"INFO", 200}, {"NOTIFY", 200}, {"REFER", 403}, {"MESSAGE", 405}};
  for (const auto& [method, status] : cases) EXPECT_EQ(remote.request(method).status, status) << method;
  EXPECT_EQ(remote.request("INFO", {"Content-Type: application/dtmf-relay"}, "Signal=#\r\nDuration=160\r\n").status,
            200);
  // Logged once the answer has gone.
  EXPECT_TRUE(test::eventually([&] {
    return log_.contains(fmt::format("key press received by SIP INFO call_id={} digit=#", remote.call_id()));
  }));
  remote.send(overtaken);
  EXPECT_EQ(remote.final_response_to(overtaken).status, 500);
  EXPECT_EQ(remote.request("BYE", {"From: <sip:2000@example.test>;tag=other"}).status, 481);
  EXPECT_EQ(remote.request("BYE", {"To: <sip:1000@example.test>;tag"}).status, 481);
  EXPECT_FALSE(call.cancel.is_cancelled());
}

TEST_F(Inbound, OurRequestsFollowTheRouteSetAndAnswerChallenges) {
  test::FakeSipPeer proxy;
  const std::string first = fmt::format("<sip:{};lr;x=%41>", proxy.address());
  auto [remote, call, answer] = establish({.lines = {"Record-Route: " + first + ", <sip:far.invalid;lr>"}});
  EXPECT_THAT(answer.header("Record-Route"), HasSubstr(first));
  remote.request("UPDATE", {"Contact: <sip:moved@192.0.2.1:5070>"});

  EXPECT_FALSE(run(call.dialog.request("REFER", {{"Refer-To", "<tel:1>\r\nX: y"}})));
  const auto refer = start(call.dialog.request("REFER", {{"Refer-To", "<tel:1>"}}));
  const SipText plain = proxy.expect("REFER");
  EXPECT_EQ(plain.uri, "sip:moved@192.0.2.1:5070");
  EXPECT_THAT(plain.headers("Route"), ElementsAre(first, "<sip:far.invalid;lr>"));
  proxy.respond(plain, 407, {R"(Proxy-Authenticate: Digest realm="r", nonce="n")"});
  const SipText signed_refer = proxy.expect("REFER");
  EXPECT_TRUE(signed_refer.proves("secret", "Proxy-Authorization"));
  EXPECT_EQ(signed_refer.cseq, plain.cseq + 1);
  EXPECT_EQ(signed_refer.header("Refer-To"), "<tel:1>");
  proxy.respond(signed_refer, 202);
  EXPECT_EQ(finish(refer).value(), 202);

  remote.hang_up();
  EXPECT_EQ(run(call.dialog.request("REFER", {})).value(), std::nullopt);
}

TEST_F(Inbound, WhatWeDoNotServeIsRefused) {
  const std::tuple<test::FakeInvite, int, std::string> invites[] = {
      {{.lines = {"Require: timer, 100rel"}}, 420, "Unsupported: 100rel\r\n"},
      {{.lines = {"Session-Expires: 89"}}, 422, "Min-SE: 90\r\n"},
      {{.sdp = sdp_text(rtp_, "18 101")}, 488, "Warning: 305 kelvarond \"only PCMU and PCMA audio is accepted\"\r\n"},
      {{.sdp = ""}, 488, "Warning: 399 kelvarond \"unreadable session description\"\r\n"},
      {{.sdp = sdp_text({*net::IpAddress::parse("2001:db8::1"), 4000})},
       488,
       "Warning: 301 kelvarond \"only IPv4 media is served\"\r\n"},
      {{.sdp = sdp_text({*net::IpAddress::parse("239.1.1.1"), 4000})},
       488,
       "Warning: 330 kelvarond \"multicast media is not accepted\"\r\n"},
      {{.sdp = sdp_text({*net::IpAddress::parse("224.0.0.1"), 4000})}, 488, "Warning: 330 kelvarond"},
      {{.sdp = sdp_text({*net::IpAddress::parse("255.255.255.255"), 4000})},
       488,
       "Warning: 399 kelvarond \"broadcast media is not accepted\"\r\n"},
      {{.sdp = "v=0\r\nc=IN IP4 192.0.2.1\r\nm=video 4000 RTP/AVP 96\r\n"},
       488,
       "Warning: 304 kelvarond \"no RTP/AVP audio stream\"\r\n"},
      {{.lines = {"To: <sip:1000@example.test>;tag=unknown"}}, 481, ""},
      {{.lines = {"From: nobody"}}, 400, ""},
  };
  for (const auto& [invite, status, text] : invites) {
    const SipText response = peer_.call(address(), invite).final_response();
    EXPECT_EQ(response.status, status);
    EXPECT_THAT(response.text, HasSubstr(text));
  }
  const std::pair<const char*, int> methods[] = {{"OPTIONS", 200},   {"REGISTER", 403}, {"REFER", 403},
                                                 {"SUBSCRIBE", 405}, {"BYE", 481},      {"CANCEL", 481}};
  for (const auto& [method, status] : methods) EXPECT_EQ(peer_.request(address(), method).status, status) << method;
  EXPECT_EQ(engine_->counters().inbound_register_rejected, 1);
  EXPECT_EQ(dialog_count(), 0);
  // None of them reached the call legs, so nothing was ever sent to their media addresses.
  const FakeCall served = peer_.call(address());
  EXPECT_EQ(next<IncomingCall>().call_id, served.call_id());
}

using InboundOnOwnNetwork = EngineTest;

TEST_F(InboundOnOwnNetwork, MediaToTheBroadcastAddressOfOneOfOurNetworksIsRefused) {
  RUN_IN_OWN_NETWORK();
  test::output_of({"ip", "address", "add", "192.168.77.1/24", "broadcast", "+", "dev", "lo"});
  freeze_clock();
  test::FakeSipPeer peer;
  config_.trunks = {peer.trunk("carrier", false)};
  start_engine();
  const std::string directed = sdp_text({*net::IpAddress::parse("192.168.77.255"), 4000});
  const char* const warning = "Warning: 399 kelvarond \"broadcast media is not accepted\"\r\n";

  const test::SipText refused = peer.call(address(), {.sdp = directed}).final_response();
  EXPECT_EQ(refused.status, 488);
  EXPECT_THAT(refused.text, HasSubstr(warning));

  test::FakeCall remote = peer.call(address(), {.sdp = sdp_text({*net::IpAddress::parse("192.168.77.254"), 4000})});
  auto call = next<IncomingCall>();
  EXPECT_EQ(call.call_id, remote.call_id());
  accept(call);
  EXPECT_EQ(remote.final_response().status, 200);
  for (const char* method : {"INVITE", "UPDATE"}) {
    const test::SipText refusal = remote.request(method, {}, directed);
    EXPECT_EQ(refusal.status, 488) << method;
    EXPECT_THAT(refusal.text, HasSubstr(warning)) << method;
  }
  // A network that comes later is seen within a few seconds.
  test::output_of({"ip", "address", "add", "172.20.0.1/22", "broadcast", "+", "dev", "lo"});
  advance(5s);
  const std::string later = sdp_text({*net::IpAddress::parse("172.20.3.255"), 4000});
  EXPECT_TRUE(test::eventually([&] { return remote.request("UPDATE", {}, later).status == 488; }));
  EXPECT_FALSE(call.cancel.is_cancelled());
}

TEST_F(Inbound, OnlyRingingCallsCountTowardTheDispatchLimit) {
  const auto answered = establish();
  FakeCall first = peer_.call(address());
  peer_.call(address()).expect(180);
  EXPECT_EQ(peer_.call(address()).final_response().status, 503);
  first.cancel();
  peer_.call(address()).expect(180);
}

TEST_F(Inbound, ASecondInviteWithALiveCallIdTouchesNothing) {
  auto [remote, call, answer] = establish({.call_id = "one\xff"});
  EXPECT_EQ(call.call_id, "one\uFFFD");
  for (const char* call_id : {"one\xff", "one\xfe"}) {
    EXPECT_EQ(peer_.call(address(), {.call_id = call_id}).final_response().status, 482);
  }
  EXPECT_FALSE(call.cancel.is_cancelled());
  EXPECT_EQ(remote.hang_up().status, 200);
  EXPECT_EQ(next<CallEnded>().call_id, call.call_id);
}

TEST_F(Inbound, TheDialledNumberComesFromToWhenTheUriNamesOnlyUs) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"%2B331", "<sip:9@example.test>", "+331"},
      {"alice", "<sip:+332@example.test;user=phone>", "+332"},
      {"alice", "<tel:+333;phone-context=x>", "+333"},
      {"1%0d%0a%ff", "<sip:9@example.test>", "1\\r\\n\uFFFD"},
  };
  for (const auto& [user, to, did] : cases) {
    FakeCall remote = peer_.call(address(), {.did = user, .lines = {fmt::format("To: {}", to)}});
    EXPECT_EQ(next<IncomingCall>().did, did);
    remote.final_response();
  }
}

TEST_F(Inbound, ResponsesGoToTheSourceAndToTheViaPortWithoutRport) {
  const SipText response = peer_.request(address(), "OPTIONS", {"Via: SIP/2.0/UDP 10.0.0.1:9;branch=z9hG4bKa;rport"});
  EXPECT_EQ(response.parameter("Via", "received"), "127.0.0.1");
  EXPECT_EQ(response.parameter("Via", "rport"), std::to_string(peer_.address().port));

  test::FakeSipPeer listener;
  const std::string via = fmt::format("Via: SIP/2.0/UDP 10.0.0.1:{};branch=z9hG4bKb", listener.address().port);
  std::ignore = peer_.call(address(), {.lines = {via}});
  listener.expect("180", [](const SipText& message) { return message.status == 180; });
}

TEST_F(Inbound, AStrangerGetsNoReplyOfAnyKind) {
  test::FakeSipPeer stranger({*net::IpAddress::parse("127.0.0.2"), 0});
  const FakeCall call = stranger.call(address());
  stranger.send("garbage", address());
  stranger.send(test::sip_response(call.invite(), 200), address());
  pass(1s);
  EXPECT_EQ(engine_->counters().allowlist_drops, 3);
  EXPECT_EQ(stranger.count([](const SipText&) { return true; }), 0);
}

TEST_F(Inbound, ShutdownEndsWhatIsLeftAndClosesTheEvents) {
  auto [remote, call, answer] = establish();
  FakeCall ringing = peer_.call(address());
  auto pending = next<IncomingCall>();
  run(engine_->shutdown(5s));
  remote.expect("BYE");
  ringing.expect(503);
  EXPECT_TRUE(call.cancel.is_cancelled() && pending.cancel.is_cancelled());
  EXPECT_FALSE(run(call.dialog.hangup()));
  next<CallEnded>();
  next<CallEnded>();
  while (run(events_.next_event())) {
  }
  EXPECT_TRUE(test::eventually([&] { return runtime_.task_count() == 0; }));
}

}  // namespace
}  // namespace kelvaron::sip
