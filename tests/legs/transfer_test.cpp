#include "legs/transfer.h"

#include "base/scope_guard.h"
#include "core/call_stats.h"
#include "core/safe_id.h"
#include "legs/leg_fixture.h"
#include "support/temp_dir.h"

namespace kelvaron::legs {
namespace {

using testing::HasSubstr;

TEST(ReferTo, GivesEveryDestinationASchemeAndBrackets) {
  const std::pair<std::string_view, std::string_view> cases[] = {{"1234", "<tel:1234>"},
                                                                 {"+33123", "<tel:+33123>"},
                                                                 {"tel:1234", "<tel:1234>"},
                                                                 {"sips:200", "<sips:200>"},
                                                                 {"<sip:200>", "<sip:200>"},
                                                                 {"12a4", "<sip:12a4>"},
                                                                 {"SIP:2", "<SIP:2>"},
                                                                 {"", "<tel:>"},
                                                                 {"+33123@gw", "<sip:+33123@gw>"}};
  for (const auto& [destination, value] : cases) EXPECT_EQ(refer_to_value(destination), value);
}

class Transfer : public EitherDirection {
 protected:
  static constexpr double third_party_tone = 1500;

  Transfer() { agent_.transfer = {.enabled = true, .allow = {"+33*", "*@gw"}, .notify_timeout_secs = 2}; }

  /// A call whose agent has asked for the transfer, which starts once some time has passed.
  Call ask_for_transfer(std::string_view destination = "+33123456789", test::SipLines invite_lines = {}) {
    Call call = connect_agent(std::move(invite_lines));
    ask(destination);
    return call;
  }

  Call connect_agent(test::SipLines invite_lines = {}) {
    failures_before_ = core::CallStats::global().transfers_failed.get();
    return connect(GetParam(), agent_, std::move(invite_lines));
  }

  /// The agent of the call that was connected last asks for the transfer.
  void ask(std::string_view destination = "+33123456789") {
    const FakeAiSession agent = service_.next_session();
    agent.call_tool("1", "transfer_call", {{"destination", destination}});
    EXPECT_EQ(agent.next_tool_reply().result["status"], "ok");
  }

  FakeCall await_leg_c(const Call& call) {
    const auto is_leg_c = [&](const test::SipText& sent) { return sent.call_id == call.remote.call_id() + "-c"; };
    EXPECT_TRUE(pass_until([&] { return trunk_.count(is_leg_c) > 0; }));
    return trunk_.expect_call();
  }

  void answer_leg_c(FakeCall& leg_c) {
    const size_t before = log_.count("cross-connect active");
    third_party_.connect(leg_c.invite().rtp_address());
    leg_c.answer(test::sdp_text(third_party_.address(), "0"));
    ASSERT_TRUE(test::eventually([&] { return log_.count("cross-connect active") > before; }));
  }

  /// The agent transfers the call, the peer is asked to call `refer_to` and does, and the call ends.
  void expect_referred(Call& call, const FakeAiSession& agent, std::string_view destination,
                       std::string_view refer_to) {
    agent.call_tool("2", "transfer_call", {{"destination", destination}});
    EXPECT_EQ(agent.next_tool_reply().result["status"], "ok") << destination;
    EXPECT_EQ(await_request(call.remote, "REFER", 202).header("Refer-To"), refer_to);
    EXPECT_EQ(call.remote.count("REFER"), 1);
    call.remote.request("NOTIFY", {"Event: refer", "Content-Type: message/sipfrag"}, "SIP/2.0 200 OK");
    call.remote.expect_bye();
    expect_end(call, "transferred", 0);
  }

  void expect_end(Call& call, std::string_view released_by, uint64_t failures) {
    EXPECT_EQ(call.outcome().released_by, released_by);
    EXPECT_EQ(core::CallStats::global().transfers_failed.get() - failures_before_, failures);
    third_party_.stop_playing();
    expect_nothing_left();
  }

  test::FakeRtpPeer third_party_{core::Codec::Pcmu};
  uint64_t failures_before_ = 0;
};
INSTANTIATE_TEST_SUITE_P(, Transfer, both_directions, testing::PrintToStringParamName());

TEST_P(Transfer, AnAcceptedReferIsGivenTimeAndARefusedOneNone) {
  Call accepted = ask_for_transfer();
  EXPECT_EQ(await_request(accepted.remote, "REFER", 202).header("Refer-To"), "<tel:+33123456789>");
  accepted.remote.request("INFO");
  advance(1999ms);
  EXPECT_EQ(accepted.remote.count("BYE"), 0);
  advance(1ms);
  accepted.remote.expect_bye();
  expect_end(accepted, "transferred", 0);

  Call refused = ask_for_transfer();
  await_request(refused.remote, "REFER", 603);
  refused.remote.expect_bye();
  expect_end(refused, "agent_tool", 1);
}

// A wildcard lets in a party, never URI headers with it: Replaces would hand the target another dialog of the PBX.
TEST_P(Transfer, WhatIsReferredToIsWhatThePolicyMatched) {
  agent_.transfer->deny = {"sip:boss@gw"};
  Call call = connect_agent();
  const FakeAiSession agent = service_.next_session();
  const uint64_t denied = core::CallStats::global().transfers_denied.get();
  for (const std::string_view headers : {"?Replaces=a%40gw%3Bto-tag%3D1%3Bfrom-tag%3D2", "?X-Injected=yes"}) {
    agent.call_tool("1", "transfer_call", {{"destination", fmt::format("sip:desk@gw{}", headers)}});
    const Json reply = agent.next_tool_reply().result;
    EXPECT_EQ(reply["status"], "denied");
    EXPECT_THAT(reply.value("error", ""), HasSubstr("'?'"));
  }
  EXPECT_EQ(log_.count("refused=URI headers"), 2);
  // What reorders or breaks a text is malformed wherever it stands, its ends too, and the log shows it escaped.
  for (const std::string_view hidden :
       {"sip:desk\u202e@gw", "sip:desk@gw\u2028", "\u200fsip:desk@gw", "+33123456789\u0085"}) {
    agent.call_tool("1", "transfer_call", {{"destination", hidden}});
    EXPECT_EQ(agent.next_tool_reply().result, Json({{"status", "denied"}})) << hidden;
  }
  EXPECT_TRUE(log_.contains(R"(destination=sip:desk\u{202e}@gw )"));
  EXPECT_TRUE(log_.contains(R"(destination=sip:desk@gw\u{2028} )"));
  EXPECT_FALSE(log_.contains("\u202e") || log_.contains("\u2028") || log_.contains("\u200f"));
  EXPECT_EQ(core::CallStats::global().transfers_denied.get(), denied + 6);
  expect_referred(call, agent, " <sip:desk@gw> ", "<sip:desk@gw>");
}

// SIP spells a destination in ASCII. One that holds a character no one sees or a digit of another script, raw or
// escaped, or a "+" number that begins with 0, would reach at a gateway that keeps the digits what "+33899*" denies:
// it goes nowhere, whether the peer is asked to call it or the second leg is dialled here.
TEST_P(Transfer, ADestinationThatSipCannotSpellGoesNowhere) {
  agent_.transfer->allow = {"+*", "*@pbx.test"};
  agent_.transfer->deny = {"+33899*"};
  const std::string_view unspellable[] = {
      "sip:0033\u200b899123456@pbx.test",
      "sip:0033\ufeff899123456@pbx.test",
      "sip:0033\u2060899123456@pbx.test",
      "sip:0033\u00ad899123456@pbx.test",
      "sip:0033%E2%80%8B899123456@pbx.test",
      "sip:0033%00899123456@pbx.test",
      "sip:%EF%BC%8B33899123456@pbx.test",
      "sip:\uff10\uff10\uff13\uff13899123456@pbx.test",
      "+0033899123456",
      "sip:000033899123456@pbx.test",
  };
  for (const std::string mode : {"refer", "hairpin"}) {
    agent_.transfer->mode = mode;
    Call call = connect_agent();
    const FakeAiSession agent = service_.next_session();
    for (const std::string_view destination : unspellable) {
      agent.call_tool("1", "transfer_call", {{"destination", destination}});
      EXPECT_EQ(agent.next_tool_reply().result, Json({{"status", "denied"}})) << mode << " " << destination;
    }
    EXPECT_TRUE(log_.contains("destination=sip:0033%E2%80%8B899123456@pbx.test "));
    EXPECT_TRUE(log_.contains(R"(destination=sip:0033\u{200b}899123456@pbx.test )"));
    EXPECT_FALSE(log_.contains("\u200b") || log_.contains("\ufeff") || log_.contains("\u00ad"));
    if (mode == "refer") {
      expect_referred(call, agent, "sip:0033123456789@pbx.test", "<sip:0033123456789@pbx.test>");
    } else {
      // A hairpin dials numbers only: the first second leg is that of the number allowed.
      agent.call_tool("2", "transfer_call", {{"destination", "+33123456789"}});
      EXPECT_EQ(agent.next_tool_reply().result["status"], "ok");
      FakeCall leg_c = await_leg_c(call);
      EXPECT_EQ(leg_c.invite().uri, "sip:0033123456789@127.0.0.1");
      EXPECT_EQ(call.remote.count("REFER"), 0);
      leg_c.respond(486);
      call.remote.expect_bye();
      expect_end(call, "agent_tool", 1);
    }
  }
}

// The agent names a number; the trunk that carries the call dials it. At any other host the number would reach a SIP
// server of the model's choosing, so it goes nowhere, and a denied number stays denied as the trunk would dial it and
// as the carriers read it, with the national prefix after the country code or without. Italy keeps its 0.
TEST_P(Transfer, ANumberGoesOnlyWhereTheTrunkDialsIt) {
  const std::string at_trunk = fmt::format("sip:+33123456789@{};user=phone", trunk_.address());
  const std::string_view elsewhere[] = {"sip:+33123456789@evil.example", "sips:+33123456789@evil.example",
                                        "sip:+33123456789@evil.example;user=phone", "+33123456789@evil.example"};
  struct Case {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<std::string> refused;
    std::string destination;
  };
  const std::vector<std::string> other_host(std::begin(elsewhere), std::end(elsewhere));
  const Case cases[] = {
      {{"+33*"}, {}, other_host, "+33123456789"},
      {{"+33*"}, {}, other_host, at_trunk},
      {{"+33123456789"}, {}, other_host, "+33123456789"},
      {{"+33123456789"}, {}, other_host, at_trunk},
      {{"*@gw"}, {"+33899*"}, {"sip:0033899123@gw", "sip:0033-899-123@gw", "sip:%30033899123@gw"}, "sip:0033898@gw"},
      {{"+33*"}, {"+33899*"}, {"+330899123456", fmt::format("sip:+330899123456@{}", trunk_.address())}, "+33123456789"},
      {{"+39*"}, {"+39899*"}, {"+39899123456"}, "+390612345678"},
      {{"+39*"}, {"+39899*"}, {}, "+390899123456"},
      {{"*@gw"}, {"0899*"}, {"sip:0899123456@gw", "sip:0-899-123456@gw"}, "sip:0898123456@gw"},
      {{"+*"}, {"+1900*"}, {"+119005551234"}, "+12125551234"},
      {{"+*"}, {"+7809*"}, {"+788091234567"}, "+78121234567"},
      {{"+*"}, {"+7722*"}, {"+787221234567"}, "+78722123456"},
      {{"+*"}, {"+37090*"}, {"+370090012345"}, "+37061234567"},
      {{"+*"}, {"+42390*"}, {"+42309002222"}, "+4232345678"},
  };
  for (const Case& each : cases) {
    agent_.transfer->allow = each.allow;
    agent_.transfer->deny = each.deny;
    Call call = connect_agent();
    const FakeAiSession agent = service_.next_session();
    for (const std::string& destination : each.refused) {
      agent.call_tool("1", "transfer_call", {{"destination", destination}});
      EXPECT_EQ(agent.next_tool_reply().result["status"], "denied") << destination;
    }
    expect_referred(call, agent, each.destination, refer_to_value(each.destination));
  }
}

TEST_P(Transfer, OnlyAFinalNotifyEndsTheWaitAndItTellsHowTheTransferWent) {
  struct Case {
    std::vector<std::string_view> fragments;  ///< Sent in turn; the last is final.
    const char* released_by;
    uint64_t failures;
  };
  const Case cases[] = {
      {{"SIP/2.0 100 Trying", "SIP/2.0 180 Ringing", "SIP/2.0 200 OK"}, "transferred", 0},
      {{"SIP/2.0 100 Trying", "SIP/2.0 486 Busy Here"}, "agent_tool", 1},
      {{"SIP/2.0 603 Declined\r\n\r\n"}, "agent_tool", 1},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.released_by);
    Call call = ask_for_transfer();
    await_request(call.remote, "REFER", 202);
    for (const std::string_view fragment : each.fragments) {
      EXPECT_EQ(call.remote.request("NOTIFY", {"Event: refer", "Content-Type: message/sipfrag"}, fragment).status, 200);
      if (fragment == each.fragments.back()) break;
      settle();
      EXPECT_EQ(call.remote.count("BYE"), 0) << fragment;
    }
    call.remote.expect_bye();
    expect_end(call, each.released_by, each.failures);
  }
  Call unsaid = ask_for_transfer();
  await_request(unsaid.remote, "REFER", 202);
  EXPECT_EQ(unsaid.remote.request("NOTIFY", {"Event: refer"}).status, 200);
  advance(1999ms);
  EXPECT_EQ(unsaid.remote.count("BYE"), 0);
  advance(1ms);
  unsaid.remote.expect_bye();
  expect_end(unsaid, "transferred", 0);
}

TEST_P(Transfer, OnlyTheNotifiesOfOurReferTellHowItWent) {
  const test::SipLines refer_event = {"Event: refer;id=7", "Content-Type: message/sipfrag"};
  Call call = connect_agent();
  // Before the REFER, and then of another package: neither is news of this transfer.
  EXPECT_EQ(call.remote.request("NOTIFY", refer_event, "SIP/2.0 486 Busy Here").status, 200);
  ask();
  await_request(call.remote, "REFER", 202);
  EXPECT_EQ(
      call.remote.request("NOTIFY", {"Event: dialog", "Content-Type: message/sipfrag"}, "SIP/2.0 486 Busy Here").status,
      200);
  settle();
  EXPECT_EQ(call.remote.count("BYE"), 0);
  EXPECT_EQ(call.remote.request("NOTIFY", refer_event, "SIP/2.0 200 OK").status, 200);
  call.remote.expect_bye();
  expect_end(call, "transferred", 0);
}

// The call is over once our BYE has left, however long the peer takes to answer it: no transfer follows.
TEST_P(Transfer, AHangUpBeforeTheReferEndsTheCallWithoutIt) {
  Call call = ask_for_transfer();
  start(call.hangup());
  const test::SipText bye = call.remote.expect("BYE");
  EXPECT_EQ(call.outcome().released_by, pick("caller", "callee"));
  trunk_.respond(bye, 200);
  advance(10s);  // For what the agent's session still does by the clock.
  EXPECT_EQ(core::CallStats::global().transfers_failed.get() - failures_before_, 0);
  EXPECT_EQ(call.remote.count("REFER"), 0);
  third_party_.stop_playing();
  expect_nothing_left();
}

TEST_P(Transfer, AHairpinJoinsTheTwoLawsWithoutWhatWasSaidWhileItRang) {
  constexpr double said_while_ringing = 700;
  agent_.transfer->mode = "hairpin";
  Call call = ask_for_transfer();
  FakeCall leg_c = await_leg_c(call);
  EXPECT_EQ(leg_c.invite().uri, "sip:0033123456789@127.0.0.1");
  EXPECT_THAT(leg_c.invite().body, HasSubstr("RTP/AVP 8 0 101\r\n"));
  leg_c.respond(180);
  phone_.play(loop(), said_while_ringing);
  advance(1s);

  answer_leg_c(leg_c);
  phone_.play(loop(), phone_tone);
  third_party_.play(loop(), third_party_tone);
  ASSERT_TRUE(pass_until([&] {
    return phone_.frames_with_tone(third_party_tone) >= 10 && third_party_.frames_with_tone(phone_tone) >= 10;
  }));
  EXPECT_EQ(third_party_.frames_with_tone(said_while_ringing), 0);
  EXPECT_EQ(phone_.packets().back().header.payload_type, 8);
  EXPECT_EQ(third_party_.packets().back().header.payload_type, 0);

  leg_c.hang_up();
  call.remote.expect_bye();
  expect_end(call, "transferred", 0);
}

// The second leg goes only where the policy let the transfer go: a denied number is not dialled in any spelling.
TEST_P(Transfer, AHairpinDialsNoDeniedNumber) {
  agent_.transfer->mode = "hairpin";
  agent_.transfer->deny = {"+33899*"};
  Call call = connect_agent();
  const FakeAiSession agent = service_.next_session();
  for (const std::string_view destination : {"+330899123456", "+33899123456"}) {
    agent.call_tool("1", "transfer_call", {{"destination", destination}});
    EXPECT_EQ(agent.next_tool_reply().result["status"], "denied") << destination;
  }
  agent.call_tool("2", "transfer_call", {{"destination", "+33123456789"}});
  EXPECT_EQ(agent.next_tool_reply().result["status"], "ok");
  FakeCall leg_c = await_leg_c(call);
  EXPECT_EQ(leg_c.invite().uri, "sip:0033123456789@127.0.0.1");
  leg_c.respond(486);
  call.remote.expect_bye();
  expect_end(call, "agent_tool", 1);
}

TEST_P(Transfer, EachEndOfLegAEndsLegCWhetherRingingOrAnswered) {
  enum class End { HangUp, RtpTimeout, SessionExpiry, HandleDropped };
  agent_.transfer->mode = "hairpin";
  for (const End end : {End::HangUp, End::RtpTimeout, End::SessionExpiry, End::HandleDropped}) {
    for (const bool answered : {false, true}) {
      // An outbound leg has no session timer, and an answered leg C would time out long before one.
      if (end == End::SessionExpiry && (answered || GetParam() == Direction::Outbound)) continue;
      SCOPED_TRACE(fmt::format("end {}, answered {}", std::to_underlying(end), answered));
      agent_.rtp_timeout = end == End::RtpTimeout ? std::optional(20s) : std::nullopt;
      Call call = ask_for_transfer("+33123456789", {"Session-Expires: 90"});
      const Instant media_dead_at = runtime::deadline_after(20s);
      FakeCall leg_c = await_leg_c(call);
      answered ? answer_leg_c(leg_c) : leg_c.respond(180);
      trunk_.request(engine().local_address(), "OPTIONS");
      settle();

      if (end == End::HangUp) call.remote.hang_up();
      if (end == End::RtpTimeout) runtime::clock_control::skip(runtime::time_until(media_dead_at));
      if (end == End::SessionExpiry) runtime::clock_control::skip(120s);
      if (end == End::HandleDropped) call.inbound.reset(), call.outbound.reset();
      if (end != End::HangUp) call.remote.expect_bye();
      leg_c.expect(answered ? "BYE" : "CANCEL", 200);
      if (!answered) leg_c.respond(487);
      end == End::HandleDropped ? expect_nothing_left() : expect_end(call, answered ? "transferred" : "agent_tool", 0);
    }
  }
}

TEST_P(Transfer, AHairpinThatIsRefusedOrCannotBeDialledHangsUp) {
  agent_.transfer->mode = "hairpin";
  Call refused = ask_for_transfer();
  await_leg_c(refused).respond(486);
  refused.remote.expect_bye();
  expect_end(refused, "agent_tool", 1);

  Call undialled = ask_for_transfer("desk@gw");
  await_request(undialled.remote, "BYE");
  expect_end(undialled, "agent_tool", 1);
  EXPECT_TRUE(log_.contains("hairpin place_call failed"));
}

using InboundHairpin = Transfer;
INSTANTIATE_TEST_SUITE_P(, InboundHairpin, testing::Values(Direction::Inbound), testing::PrintToStringParamName());

TEST_P(InboundHairpin, FallsBackOnTheDefaultTrunkUnlessItIsDeactivated) {
  agent_.transfer->mode = "hairpin";
  trunk_.auto_respond("REGISTER", 403);
  config_.trunks = {trunk_.trunk("default")};
  Call dialled = ask_for_transfer();
  await_leg_c(dialled).respond(486);
  dialled.remote.expect_bye();
  expect_end(dialled, "agent_tool", 1);

  engine().set_endpoint_active("default", false);
  Call undialled = ask_for_transfer();
  await_request(undialled.remote, "BYE");
  expect_end(undialled, "agent_tool", 1);
  EXPECT_EQ(engine().counters().outbound_invites, 1);
}

using OutboundHairpin = Transfer;
INSTANTIATE_TEST_SUITE_P(, OutboundHairpin, testing::Values(Direction::Outbound), testing::PrintToStringParamName());

TEST_P(OutboundHairpin, LegCsByeEndsLegAWithoutWaitingForItsRecording) {
  // Leg C's end record comes once its recording has been written, or the recording's grace has passed, which leg A
  // does not wait for: its BYE follows leg C's at once, and its end is that of leg C. Here leg C's recording cannot
  // start, and its thread is held as it says so, as on a disk that hangs; the clock stands still, so leg C's end
  // record waits until the test lets the thread go.
  const test::TempDir recordings;
  agent_.transfer->mode = "hairpin";
  agent_.recordings_dir = recordings.path();
  Call call = ask_for_transfer();
  const std::string leg_c_id = call.remote.call_id() + "-c";
  recordings.write(recordings.path() / core::safe_id_or_hash(leg_c_id) / "in.wav", "taken");
  const runtime::Flag let_go;
  const base::ScopeGuard let_go_in_any_case([let_go] { let_go.set(); });
  log_.on_line(fmt::format("failed to start recording; the call is not recorded call_id={}", leg_c_id),
               [let_go] { runtime::wait_blocking(let_go.wait()); });
  FakeCall leg_c = await_leg_c(call);
  answer_leg_c(leg_c);
  third_party_.play(loop(), third_party_tone);
  advance(1s);

  const Instant hung_up_at = runtime::now();
  leg_c.hang_up();
  call.remote.expect_bye();
  const LegMetrics outcome = call.outcome();
  EXPECT_EQ(outcome.ended_at, hung_up_at);
  EXPECT_EQ(outcome.released_by, "transferred");
  EXPECT_TRUE(log_.contains("leg C terminated; cascading BYE to leg A"));
  const std::string leg_c_recorded = fmt::format("outbound call ended call_id={}", leg_c_id);
  EXPECT_FALSE(log_.contains(leg_c_recorded)) << "leg C's end record came without its recording";

  let_go.set();
  EXPECT_TRUE(logs(leg_c_recorded));
  third_party_.stop_playing();
  expect_nothing_left();
  // Leg A's recording is complete all the same.
  EXPECT_TRUE(test::eventually([&] {
    std::error_code error;
    const auto path = recordings.path() / core::safe_id_or_hash(call.remote.call_id()) / "mixed.wav";
    return std::filesystem::file_size(path, error) > 44;
  }));
}

}  // namespace
}  // namespace kelvaron::legs
