// A call's way through the real daemon, from routing to its records, across shutdowns and crashes.

#include <csignal>
#include <ranges>
#include <set>
#include <thread>

#include "store/db/db.h"
#include "support/daemon.h"
#include "support/fake_ai_service.h"
#include "support/fake_rtp_peer.h"
#include "support/fake_sip_peer.h"
#include "support/fake_web_server.h"
#include "support/runtime_test.h"
#include "support/stored_rows.h"

namespace kelvaron {
namespace {

using test::Daemon;
using test::eventually;
using test::FakeCall;
using test::FakeWebServer;
using testing::Pair;
using testing::UnorderedElementsAre;

class CallRecords : public test::RuntimeTest {
 protected:
  /// With routes for 100 and for *555555 to static agents, and for any other number to the webhook.
  Daemon::Options options() const {
    const auto static_route = [this](std::string_view did, std::string_view objectives) {
      return fmt::format(
          "[[inbound_route]]\ntrunk = 'carrier'\ndid = '{}'\nhandler = {{ type = 'static', objectives = '{}', "
          "first_message = '', recording = true, callback_url = '{}' }}\n",
          did, objectives, client_.url());
    };
    return {.config =
                "[inbound]\nanswer_delay_ms = 0\ninitial_silence_ms = 0\nwebhook_timeout_secs = 60\n"
                "[media]\nrtp_timeout_secs = 0\n" +
                trunk_.trunk_toml() + static_route("100", "exact") + static_route("*555555", "suffix") +
                fmt::format(
                    "[[inbound_route]]\ntrunk = 'carrier'\ndid = '*'\nhandler = {{ type = 'webhook', url = '{}' }}\n",
                    webhook_.url("/")) +
                service_.configuration(test::AiProtocol::Gemini) + "silence_hangup_secs = 600\n"};
  }

  /// A number of three digits is refused with that HTTP status; 9999 gets objectives far over their limit.
  static FakeWebServer::Response decide(const FakeWebServer::Request& request) {
    const std::string did = request.target.substr(6, request.target.find('&') - 6);
    if (did.size() == 3) return {.status = std::stoi(did)};
    if (did == "9999") return {.body = Json{{"objectives", std::string(500'000, 'x')}}.dump()};
    return {.body = R"({"objectives":"webhook"})"};
  }

  FakeCall answered_inbound(Daemon& daemon, const std::string& call_id) {
    FakeCall call =
        trunk_.call(daemon.sip_address(), {.did = "100", .call_id = call_id, .sdp = test::sdp_text(phone_.address())});
    phone_.connect(call.final_response().rtp_address());
    EXPECT_TRUE(eventually([&] { return daemon.get("/calls/" + call_id).status == 200; }));
    return call;
  }

  FakeCall dialled_outbound(Daemon& daemon, const std::string& call_id) {
    EXPECT_EQ(
        daemon.post("/calls", {{"call_id", call_id}, {"destination", "200"}, {"callback_url", client_.url()}}).status,
        202);
    FakeCall call = trunk_.expect_call();
    call.respond(180);
    return call;
  }

  /// Of every line of the journal, so that a call recorded twice shows.
  static std::vector<std::pair<std::string, std::string>> outcomes(const Daemon& daemon) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const Json& line : daemon.cdr_lines()) {
      const Json& cdr = line.at("cdr");
      found.emplace_back(cdr.at("call_id"),
                         fmt::format("{} {}", cdr.at("disposition").get<std::string>(), cdr.value("released_by", "")));
    }
    return found;
  }

  test::FakeSipPeer trunk_;
  test::FakeRtpPeer phone_;
  test::FakeAiService service_;
  FakeWebServer webhook_{decide};
  std::atomic<bool> client_is_up_ = true;
  FakeWebServer client_{[this](const auto& /*request*/) {
    return FakeWebServer::Response{.hold_until = client_is_up_ ? std::nullopt : std::optional(runtime::Flag())};
  }};
};

TEST_F(CallRecords, InboundCallsAreRoutedByNumberAndEachRefusalHasItsCode) {
  Daemon daemon(options());
  for (const auto& [did, agent] : {std::pair{"100", "exact"}, {"+33555555", "suffix"}, {"1000", "webhook"}}) {
    FakeCall call = trunk_.call(daemon.sip_address(), {.did = did});
    EXPECT_EQ(call.final_response().status, 200);
    EXPECT_THAT(service_.next_session().instructions(), testing::HasSubstr(agent));
    call.hang_up();
  }
  // The daemon tells of each call as the SIP engine hands it over, and again when it ends.
  ASSERT_TRUE(daemon.wait_for_log("did=1000\n"));
  EXPECT_THAT(daemon.log(), testing::ContainsRegex("incoming call call_id=[^ ]+ caller=[^ ]+ did=\\+33555555\n"));
  ASSERT_TRUE(daemon.wait_for_log("reason=RemoteBye"));
  EXPECT_THAT(daemon.log(), testing::ContainsRegex("kelvarond: call ended call_id=[^ ]+ reason=RemoteBye"));

  const auto refusal = [&](const char* did) {
    return trunk_.call(daemon.sip_address(), {.did = did}).final_response().status;
  };
  for (const auto& [did, code] :
       {std::pair{"404", 404}, {"403", 603}, {"429", 486}, {"503", 480}, {"500", 486}, {"9999", 486}}) {
    EXPECT_EQ(refusal(did), code) << did;
  }
  EXPECT_TRUE(daemon.wait_for_log("inbound webhook answer refused; rejecting 486"));
  service_.set_welcome(test::FakeAiService::Welcome::Refuse);
  EXPECT_EQ(refusal("100"), 480);
  ASSERT_EQ(daemon.post("/endpoints/carrier/deactivate").status, 200);
  EXPECT_EQ(refusal("100"), 503);

  daemon.stop();
  EXPECT_EQ(daemon.cdr_lines().size(), 3);
}

TEST_F(CallRecords, AFinishedCallLeavesOneRecordItsRowsAndOneCallback) {
  Daemon daemon(options());
  FakeCall call = answered_inbound(daemon, "one@carrier");
  const test::FakeAiSession agent = service_.next_session();
  phone_.play(loop(), 1000);
  agent.transcribe_caller("hello");
  agent.speak_tone(440, 1s);
  ASSERT_TRUE(phone_.hears(440));
  ASSERT_TRUE(eventually([&] { return agent.frames_heard(1000) >= 5; }));
  call.hang_up();

  const Json callback = Json::parse(client_.next_request().body);
  EXPECT_EQ(callback.at("cdr"), daemon.wait_for_cdr("one@carrier"));
  EXPECT_EQ(callback.at("backend"), "gemini");
  EXPECT_EQ(callback.at("caller_id"), "2000");
  EXPECT_GE(callback.at("cdr").at("rtp_in_packets"), 5);
  EXPECT_THAT(callback.at("transcript").get<std::string>(), testing::HasSubstr("hello"));
  for (const char* channel : {"in", "out", "mixed"}) {
    const std::string link = callback.at("recording").at("urls").at(channel);
    EXPECT_THAT(daemon.send({"GET", link.substr(daemon.url().size())}),
                test::is_reply(200, testing::StartsWith("RIFF")));
  }
  ASSERT_TRUE(daemon.wait_for_log("callback delivered"));
  daemon.restart();
  EXPECT_EQ(daemon.metric("kelvaron_startup_reconcile_repairs_total"), 0);
  daemon.stop();

  EXPECT_THAT(outcomes(daemon), UnorderedElementsAre(Pair("one@carrier", "ANSWERED caller")));
  EXPECT_EQ(client_.requests().size(), 1);
  const store::Db db = run(store::Db::open(daemon.data_dir() / "kelvaron.db")).value();
  EXPECT_EQ(run(test::all_calls(db)).value().at(0).status, "completed");
  EXPECT_EQ(run(test::all_attempts(db)).value().at(0).result, "answered");
}

// A caller is recorded as the trunk sent it: an escape that would decode to a NUL is kept, and nothing of it is cut.
TEST_F(CallRecords, ACallerWhoseEscapeHidesANulIsRecordedWhole) {
  Daemon daemon(options());
  const std::string sent = "+33611%0044";
  FakeCall call =
      trunk_.call(daemon.sip_address(),
                  {.did = "100", .caller = sent, .call_id = "nul@carrier", .sdp = test::sdp_text(phone_.address())});
  ASSERT_EQ(call.final_response().status, 200);
  const test::FakeAiSession agent = service_.next_session();
  call.hang_up();
  const Json callback = Json::parse(client_.next_request().body);
  EXPECT_EQ(callback.at("caller_id"), sent);
  EXPECT_EQ(callback.at("cdr").at("caller_id"), sent);
  EXPECT_EQ(daemon.wait_for_cdr("nul@carrier").at("caller_id"), sent);
  EXPECT_TRUE(daemon.wait_for_log("caller=+33611%0044 did=100\n"));

  FakeCall asked = trunk_.call(daemon.sip_address(), {.did = "1000", .caller = sent});
  ASSERT_EQ(asked.final_response().status, 200);
  asked.hang_up();
  ASSERT_EQ(webhook_.requests().size(), 1);
  EXPECT_THAT(webhook_.requests().at(0).target, testing::HasSubstr("&caller=%2B33611%250044&"));
}

// A stranger who has seen the INVITE's branch can neither refuse the call nor take it over: the trunk's answer holds.
TEST_F(CallRecords, AForgedResponseFromAStrangerLeavesTheCallUpAndIsCounted) {
  Daemon daemon(options());
  FakeCall call = dialled_outbound(daemon, "forged");
  const test::FakeSipPeer stranger({*net::IpAddress::parse("127.0.0.2"), 0});  // Not on the allowlist.
  stranger.send(test::sip_response(call.invite(), 486), daemon.sip_address());
  stranger.send(test::sip_response(call.invite(), 200, {}, test::sdp_text(stranger.address())), daemon.sip_address());
  ASSERT_TRUE(eventually([&] { return daemon.metric("kelvaron_allowlist_drops_total") == 2; }));
  call.answer(test::sdp_text(phone_.address()));
  ASSERT_TRUE(daemon.wait_for_log("outbound call answered call_id=forged"));
  EXPECT_EQ(daemon.get("/calls/forged").json()["status"], "in_progress");
  call.hang_up();
  daemon.wait_for_cdr("forged");
  EXPECT_EQ(stranger.count([](const test::SipText&) { return true; }), 0);
  daemon.stop();
  EXPECT_THAT(outcomes(daemon), UnorderedElementsAre(Pair("forged", "ANSWERED callee")));
}

TEST_F(CallRecords, SigtermEndsAndRecordsEveryCall) {
  Daemon daemon(options());
  FakeCall inbound = answered_inbound(daemon, "inbound");
  FakeCall talking = dialled_outbound(daemon, "talking");
  talking.answer();
  ASSERT_TRUE(daemon.wait_for_log("outbound call answered call_id=talking"));
  FakeCall ringing = dialled_outbound(daemon, "ringing");

  daemon.process().signal(SIGTERM);
  inbound.expect_bye();
  talking.expect_bye();
  ringing.expect("CANCEL", 200);
  ringing.respond(487);
  EXPECT_EQ(daemon.wait_for_exit(), 0);
  EXPECT_THAT(outcomes(daemon),
              UnorderedElementsAre(Pair("inbound", "ANSWERED shutdown"), Pair("talking", "ANSWERED shutdown"),
                                   Pair("ringing", "NO ANSWER shutdown")));
}

TEST_F(CallRecords, AfterSigkillEachCallIsRecordedOnceAndGetsItsCallback) {
  client_is_up_ = false;
  Daemon daemon(options());
  answered_inbound(daemon, "finished").hang_up();
  daemon.wait_for_cdr("finished");
  client_.next_request();
  const FakeCall inbound = answered_inbound(daemon, "inbound");
  const FakeCall ringing = dialled_outbound(daemon, "ringing");

  daemon.kill();
  client_is_up_ = true;
  const size_t before = client_.requests().size();
  daemon.start();
  std::map<std::string, std::string> reported;
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : client_.requests() | std::views::drop(before)) {
      const Json callback = Json::parse(request.body);
      reported[callback.at("call_id")] = callback.at("status");
    }
    return reported.size() == 3;
  }));
  EXPECT_THAT(reported, UnorderedElementsAre(Pair("finished", "completed"), Pair("inbound", "failed"),
                                             Pair("ringing", "failed")));

  daemon.restart();
  daemon.stop();
  EXPECT_THAT(outcomes(daemon),
              UnorderedElementsAre(Pair("finished", "ANSWERED caller"), Pair("inbound", "FAILED shutdown"),
                                   Pair("ringing", "FAILED shutdown")));
}

// A call cancelled while queued has its record and its callback when it is cancelled, and a SIGTERM and a start add
// none, nor change any.
TEST_F(CallRecords, CallsCancelledWhileQueuedKeepTheirRecordsAndCallbacksAcrossARestart) {
  trunk_.auto_respond("INVITE", 486);  // For a call that the worker takes before its cancel.
  Daemon daemon(options());
  const auto post_and_cancel = [&](const std::string& call_id) {
    EXPECT_EQ(
        daemon.post("/calls", {{"call_id", call_id}, {"destination", "200"}, {"callback_url", client_.url()}}).status,
        202);
    return daemon.del("/calls/" + call_id).json().value("status", "") == "cancelled";
  };
  std::set<std::string> posted;
  std::set<std::string> cancelled;
  for (int n = 0; cancelled.size() < 20 && n < 100; ++n) {
    const std::string call_id = fmt::format("queued-{}", n);
    posted.insert(call_id);
    if (post_and_cancel(call_id)) cancelled.insert(call_id);
  }
  ASSERT_EQ(cancelled.size(), 20);
  // Each distinct callback, so that one sent again with the same body counts once and one that differs shows.
  const auto callbacks_of = [&](const std::set<std::string>& calls) {
    std::set<std::pair<std::string, std::string>> found;
    for (const auto& request : client_.requests()) {
      const std::string call_id = Json::parse(request.body).at("call_id");
      if (calls.contains(call_id)) found.emplace(call_id, request.body);
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return callbacks_of(posted).size() == posted.size(); }));
  daemon.stop();
  const std::vector<Json> records = daemon.cdr_lines();
  const auto callbacks = callbacks_of(posted);
  EXPECT_EQ(records.size(), posted.size());
  for (const auto& [call_id, outcome] : outcomes(daemon)) {
    if (cancelled.contains(call_id)) EXPECT_EQ(outcome, "REJECTED api") << call_id;
    EXPECT_THAT(outcome, testing::Not(testing::HasSubstr("shutdown"))) << call_id;
  }
  for (const auto& [call_id, body] : callbacks) {
    const Json callback = Json::parse(body);
    EXPECT_EQ(callback.at("cdr"), daemon.wait_for_cdr(call_id)) << call_id;
    if (cancelled.contains(call_id)) EXPECT_EQ(callback.at("status"), "failed") << call_id;
  }

  daemon.start();
  EXPECT_EQ(daemon.metric("kelvaron_startup_reconcile_repairs_total"), 0);
  // When a call of the new run has its callback, the outbox has had a pass since the start, in which a callback that
  // the start had left to send was due as well.
  const std::set<std::string> later{"later"};
  post_and_cancel("later");
  ASSERT_TRUE(eventually([&] { return callbacks_of(later).size() == 1; }));
  daemon.stop();
  std::vector<Json> earlier_records = daemon.cdr_lines();
  std::erase_if(earlier_records, [&](const Json& line) { return later.contains(line.at("cdr").at("call_id")); });
  EXPECT_EQ(earlier_records, records);
  EXPECT_EQ(callbacks_of(posted), callbacks);
}

// The daemon's own outgoing sockets can take a port of the RTP range, which overlaps the kernel's ephemeral ports, as
// can another program. Calls of both directions must then be answered on other ports, and the taken pair counted out.
TEST_F(CallRecords, APortThatAnotherProgramHoldsCostsNoCall) {
  Daemon::Options settings = options();
  settings.rtp_pairs = 8;
  Daemon daemon(settings);
  const uint16_t first = daemon.rtp_ports()[0];
  const auto other_program = net::UdpSocket::bind({net::IpAddress::loopback(), first}).value();

  using Clock = std::chrono::steady_clock;
  struct Talk {
    std::string call_id;
    std::unique_ptr<test::FakeRtpPeer> phone;
    Clock::time_point set_up;
    FakeCall call;
    net::SocketAddress ours;
    std::optional<test::FakeAiSession> agent;  ///< Of an inbound call. An outbound call without one echoes.
    Clock::time_point heard = {};
    Clock::time_point hung_up = {};
  };
  std::vector<Talk> calls;
  constexpr double caller_tone = 1000;
  constexpr double agent_tone = 440;
  for (const char* call_id : {"in-1", "in-2", "in-3"}) {
    auto phone = std::make_unique<test::FakeRtpPeer>();
    const auto set_up = Clock::now();
    FakeCall call =
        trunk_.call(daemon.sip_address(), {.did = "100", .call_id = call_id, .sdp = test::sdp_text(phone->address())});
    const net::SocketAddress ours = call.final_response().rtp_address();
    calls.push_back({call_id, std::move(phone), set_up, std::move(call), ours, service_.next_session()});
  }
  for (const char* call_id : {"out-1", "out-2", "out-3"}) {
    auto phone = std::make_unique<test::FakeRtpPeer>();
    const auto set_up = Clock::now();
    ASSERT_EQ(daemon.post("/calls", {{"call_id", call_id}, {"destination", "200"}}).status, 202);
    FakeCall call = trunk_.expect_call();
    const net::SocketAddress ours = call.invite().rtp_address();
    call.answer(test::sdp_text(phone->address()));
    calls.push_back({call_id, std::move(phone), set_up, std::move(call), ours});
  }
  for (Talk& talk : calls) {
    EXPECT_NE(talk.ours.port, first) << talk.call_id;
    talk.phone->connect(talk.ours);
    talk.phone->play(loop(), caller_tone);
    if (talk.agent) talk.agent->speak_tone(agent_tone, 1s);
  }
  for (Talk& talk : calls) {
    EXPECT_TRUE(talk.phone->hears(talk.agent ? agent_tone : caller_tone)) << talk.call_id;
    if (talk.agent) EXPECT_TRUE(eventually([&] { return talk.agent->frames_heard(caller_tone) >= 5; }));
    talk.heard = Clock::now();
  }
  // The talk time that the records must show.
  std::this_thread::sleep_until(calls.back().heard + 2s);
  for (Talk& talk : calls) {
    talk.phone->stop_playing();
    talk.call.hang_up();
    talk.hung_up = Clock::now();
  }

  // Each record bills from the answer, which came between the set-up and the audio, to the BYE.
  for (const Talk& talk : calls) {
    const Json cdr = daemon.wait_for_cdr(talk.call_id);
    EXPECT_EQ(cdr.at("disposition"), "ANSWERED") << talk.call_id;
    EXPECT_GE(cdr.at("billsec"), std::chrono::floor<std::chrono::seconds>(talk.hung_up - talk.heard).count())
        << talk.call_id;
    EXPECT_LE(cdr.at("billsec"), std::chrono::ceil<std::chrono::seconds>(talk.hung_up - talk.set_up).count())
        << talk.call_id;
  }
  const std::string warning =
      fmt::format("RTP port held by another program; skipping its pair for now port={} ", first);
  EXPECT_THAT(daemon.log(), testing::HasSubstr(warning + "error=Address already in use"));
  EXPECT_GE(daemon.metric("kelvaron_rtp_port_bind_failures_total"), 1);
  EXPECT_GE(daemon.get("/stats").json().at("metrics").at("rtp_port_bind_failures"), 1);
  EXPECT_TRUE(eventually([&] { return daemon.metric("kelvaron_active_calls") == 0; }));
  EXPECT_TRUE(eventually([&] { return daemon.metric("kelvaron_rtp_ports_available") == 7; }));
  EXPECT_THAT(daemon.get("/ready").body, testing::HasSubstr(R"("name":"rtp_ports","ok":true,"detail":"7/8 free")"));
}

}  // namespace
}  // namespace kelvaron
