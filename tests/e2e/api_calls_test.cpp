#include <gmock/gmock.h>

#include "support/daemon.h"
#include "support/fake_ai_service.h"
#include "support/fake_rtp_peer.h"
#include "support/fake_sip_peer.h"
#include "support/fake_web_server.h"
#include "support/runtime_test.h"
#include "support/tcp_client.h"
#include "support/tone.h"

namespace kelvaron {
namespace {

using test::Daemon;
using test::eventually;
using test::FakeCall;
using test::HttpReply;
using test::is_reply;
using testing::HasSubstr;
using testing::MatchesRegex;

constexpr double caller_hertz = 1000;
constexpr double agent_hertz = 440;

class ApiCalls : public test::RuntimeTest {
 protected:
  Daemon::Options with_trunk(const std::string& before = "") const {
    return {.config = before + trunk_.trunk_toml() + service_.configuration(test::AiProtocol::Gemini)};
  }

  FakeCall place_call(const Daemon& daemon, const std::string& id, Json request = Json::object()) {
    request.update({{"call_id", id}, {"destination", "+33123456789"}, {"callback_url", client_.url("/results")}});
    EXPECT_THAT(daemon.post("/calls", request),
                is_reply(202, fmt::format(R"({{"call_id":"{}","message":"call accepted","status":"queued"}})", id)));
    FakeCall call = trunk_.expect_call();
    call.answer(test::sdp_text(phone_.address()));
    phone_.connect(call.invite().rtp_address());
    phone_.play(loop(), caller_hertz);
    return call;
  }

  /// Places and ends a recorded call. Returns the "?token=..." of its links.
  std::string record_call(const Daemon& daemon, const std::string& id) {
    place_call(daemon, id, {{"recording", true}}).hang_up();
    // A callback whose delivery was not yet marked when the daemon stopped comes again after its restart.
    for (;;) {
      const Json callback = Json::parse(client_.next_request().body);
      if (callback.at("call_id") != id) continue;
      const std::string link = callback.at("recording").at("urls").at("in");
      return link.substr(link.find('?'));
    }
  }

  test::FakeSipPeer trunk_;
  test::FakeRtpPeer phone_;
  test::FakeAiService service_;
  test::FakeWebServer client_;
};

TEST_F(ApiCalls, APostedCallLeadsToARecordACallbackAndARecording) {
  Daemon daemon(with_trunk());
  FakeCall call =
      place_call(daemon, "order-1", {{"objectives", "Confirm."}, {"backend", "gemini"}, {"recording", true}});
  EXPECT_THAT(call.invite().uri, HasSubstr("33123456789@"));

  const test::FakeAiSession agent = service_.next_session();
  EXPECT_THAT(agent.instructions(), HasSubstr("Confirm."));
  agent.transcribe_agent("Hello");
  agent.speak_tone(agent_hertz, 2s);
  ASSERT_TRUE(phone_.hears(agent_hertz, 20));
  ASSERT_TRUE(eventually([&] { return agent.frames_heard(caller_hertz) >= 20; }));

  EXPECT_THAT(daemon.get("/calls/order-1").body,
              MatchesRegex(R"(\{"call_id":"order-1","status":"in_progress","direction":"outbound","trunk":"carrier",)"
                           R"("destination":"\+33123456789","attempts":\[\{"attempt_number":1,"at":"[-0-9T:]+",)"
                           R"("result":null,"duration_seconds":0,"sip_final_code":null\}\]\})"));
  Json stats = daemon.get("/stats").json();
  for (Json listed : {daemon.get("/calls?limit=1&state=active").json()["calls"],
                      daemon.get("/endpoints/carrier/calls").json()["calls"], stats["active_call_list"]}) {
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0]["call_id"], "order-1");
    EXPECT_EQ(listed[0]["backend"], "gemini");
  }
  EXPECT_EQ(stats["calls"].dump(), R"({"active":1,"concurrency_rejections":0,"max_concurrent":20})");
  EXPECT_EQ(stats["endpoints"][0]["calls_in_progress"], 1);
  EXPECT_EQ(stats["registrations"].dump(), R"({"connecting":0,"none":0,"registered":1,"rejected":0})");
  EXPECT_EQ(stats["sip"]["outbound_answered"], 1);
  EXPECT_EQ(daemon.metric("kelvaron_active_calls"), 1);
  EXPECT_EQ(daemon.metric("kelvaron_rtp_ports_available"), 19);

  EXPECT_THAT(daemon.del("/calls/order-1"), is_reply(200, R"({"call_id":"order-1","status":"hanging_up"})"));
  call.expect_bye();
  Json cdr = daemon.wait_for_cdr("order-1");
  EXPECT_EQ(cdr["disposition"], "ANSWERED");
  EXPECT_EQ(cdr["released_by"], "api");

  Json result = Json::parse(client_.next_request().body);
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["cdr"], cdr);
  EXPECT_THAT(result["transcript"].dump(), HasSubstr("ASSISTANT: Hello"));
  for (const auto& [name, has_caller, has_agent] :
       {std::tuple{"in", true, false}, {"out", false, true}, {"mixed", true, true}}) {
    const std::string link = result["recording"]["urls"][name];
    ASSERT_TRUE(link.starts_with(daemon.url("/"))) << link;
    const HttpReply file = daemon.send({"GET", link.substr(daemon.url().size())});
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.header("Content-Type"), "audio/wav");
    EXPECT_EQ(file.header("Content-Length"), fmt::to_string(file.body.size()));
    EXPECT_EQ(test::frames_with_tone(test::wav_samples(file.body), caller_hertz) >= 5, has_caller) << name;
    EXPECT_EQ(test::frames_with_tone(test::wav_samples(file.body), agent_hertz) >= 5, has_agent) << name;
  }

  ASSERT_TRUE(eventually(
      [&] { return daemon.metric(R"(kelvaron_calls_total{direction="outbound",disposition="ANSWERED"})") == 1; }));
  EXPECT_THAT(daemon.get("/calls?state=active"), is_reply(200, R"({"calls":[],"count":0})"));
  EXPECT_THAT(daemon.del("/calls/order-1"), is_reply(404, R"({"error":"call not found: order-1"})"));
  EXPECT_THAT(daemon.post("/calls", {{"call_id", "order-1"}, {"destination", "123"}}),
              is_reply(409, R"({"error":"call already exists: order-1"})"));
}

// Asked for DEBUG, the daemon tells of each key press, whether it came by SIP INFO or in the RTP stream.
TEST_F(ApiCalls, AtDebugTheKeyPressesOfACallAreLoggedWhicheverWayTheyCome) {
  Daemon::Options options = with_trunk();
  options.environment["KELVARON_LOG"] = "debug";
  Daemon daemon(options);
  FakeCall call = place_call(daemon, "keys", {{"objectives", "Listen."}});
  EXPECT_EQ(call.request("INFO", {"Content-Type: application/dtmf-relay"}, "Signal=5\r\nDuration=160\r\n").status, 200);
  // The phone sends every packet of the key at once, and what reaches the port before the media starts is dropped as
  // early media.
  ASSERT_TRUE(daemon.wait_for_log("media session started call_id=keys"));
  phone_.send_key(9);
  EXPECT_TRUE(daemon.wait_for_log(fmt::format("key press received by SIP INFO call_id={} digit=5", call.call_id())));
  EXPECT_TRUE(daemon.wait_for_log("key press received call_id=keys digit=9"));
  call.hang_up();
}

TEST_F(ApiCalls, ACallThatTheDaemonAlreadyHoldsIsWithdrawnAndNoCallIsTakenAfterIt) {
  Daemon daemon(with_trunk());
  FakeCall call = place_call(daemon, "twice");
  ASSERT_TRUE(eventually([&] { return daemon.metric("kelvaron_active_calls") == 1; }));
  // Another program removes the row, so that the database takes the id again while the daemon still holds the call.
  daemon.execute("DELETE FROM attempts WHERE call_id = 'twice'; DELETE FROM calls WHERE call_id = 'twice'");
  const Json again{{"call_id", "twice"}, {"destination", "123"}};
  EXPECT_EQ(daemon.post("/calls", again).status, 500);
  ASSERT_TRUE(daemon.wait_for_log("Compensation successful: call cancelled in DB"));
  EXPECT_THAT(daemon.post("/calls", {{"call_id", "next"}, {"destination", "123"}}), is_reply(503, HasSubstr("ready")));
  EXPECT_THAT(daemon.log(), HasSubstr("Failed to register call in state actor after DB insert, compensating..."));
  call.hang_up();
}

TEST_F(ApiCalls, AQueuedCallIsCancelledAndThenUnknown) {
  trunk_.auto_respond("INVITE", 486);
  Daemon daemon(with_trunk());
  // Now and then the worker takes a call between the two requests, so the next one is tried.
  std::string id;
  ASSERT_TRUE(eventually([&] {
    id += 'a';
    daemon.post("/calls", {{"call_id", id}, {"destination", "123"}});
    return daemon.del("/calls/" + id).body == fmt::format(R"({{"call_id":"{}","status":"cancelled"}})", id);
  }));
  EXPECT_EQ(daemon.get("/calls/" + id).status, 404);
  EXPECT_EQ(daemon.del("/calls/" + id).status, 404);
  EXPECT_TRUE(eventually([&] { return daemon.metric("kelvaron_active_calls") == 0; }));
}

TEST_F(ApiCalls, AFullDaemonRefusesCallsAndAForcedDrainEmptiesIt) {
  Daemon::Options options = with_trunk();
  options.rtp_pairs = 1;
  Daemon daemon(options);
  FakeCall call = place_call(daemon, "first");
  const Json second{{"call_id", "second"}, {"destination", "123"}};
  EXPECT_THAT(daemon.post("/calls", second), is_reply(503, R"({"error":"max concurrent calls reached"})"));
  EXPECT_EQ(daemon.metric("kelvaron_max_concurrent_rejections_total"), 1);
  EXPECT_THAT(daemon.get("/ready"), is_reply(503, HasSubstr("no free RTP port pair (1 total exhausted)")));

  for (const Json& gentle : {Json(), Json::array(), Json{{"drain", " force"}}}) {
    EXPECT_THAT(daemon.post("/endpoints/carrier/deactivate", gentle), is_reply(200, HasSubstr(R"("active":false)")));
  }
  EXPECT_EQ(daemon.post("/endpoints/carrier/deactivate", {{"drain", "FORCE"}}).status, 200);
  call.expect_bye();
  ASSERT_TRUE(daemon.wait_for_log("force=true"));
  EXPECT_THAT(daemon.log(), testing::ContainsRegex("force=false.*force=false.*force=false.*draining endpoint calls"));

  ASSERT_TRUE(eventually([&] { return daemon.metric("kelvaron_active_calls") == 0; }));
  EXPECT_THAT(daemon.post("/calls", second), is_reply(422, R"({"error":"endpoint is deactivated: carrier"})"));
  EXPECT_THAT(daemon.post("/endpoints/carrier/activate"), is_reply(200, HasSubstr(R"("active":true)")));
  place_call(daemon, "second").hang_up();
}

TEST_F(ApiCalls, ARecordingGoesOnlyToTheHolderOfItsLinkUntilItExpires) {
  Daemon daemon(with_trunk());
  const std::string token = record_call(daemon, "kept");
  daemon.options() = with_trunk("[recordings]\nretention_hours = 0\n");
  daemon.restart();
  const std::string expired_token = record_call(daemon, "expired");
  std::filesystem::remove(daemon.data_dir() / "recordings/kept/out.wav");

  const std::tuple<std::string, int, std::string_view> cases[] = {
      {"kept/in" + token, 200, "RIFF"},
      {"%6bept/mixed.wav" + token, 200, "RIFF"},
      {"kept/in", 403, "invalid or missing token"},
      {"kept/in?token=", 403, "invalid or missing token"},
      {"kept/in" + expired_token, 403, "invalid or missing token"},
      {"expired/in" + token, 403, "invalid or missing token"},
      {"expired/in" + expired_token, 410, "recording expired"},
      {"kept/out" + token, 404, "recording not found"},
      {"kept/in.wav.wav" + token, 404, "recording not found"},
      {"kept/IN.wav" + token, 404, "recording not found"},
      {"kept/..%2f..%2fkelvaron.db" + token, 404, "recording not found"},
      {"..%2frecordings%2fkept/in" + token, 404, "recording not found"},
      {"/in" + token, 404, "recording not found"},
  };
  for (const auto& [target, status, text] : cases) {
    EXPECT_THAT(daemon.send({"GET", "/recordings/" + target}), is_reply(status, HasSubstr(text))) << target;
  }
}

TEST_F(ApiCalls, EightDownloadsRunAtOnceAndOneThatIsDroppedFreesItsPlace) {
  Daemon daemon(with_trunk());
  const std::string token = record_call(daemon, "long");
  // More than the sockets can buffer, so a client that does not read keeps its transfer going.
  std::filesystem::resize_file(daemon.data_dir() / "recordings/long/mixed.wav", 256 << 20);
  std::vector<test::TcpClient> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.emplace_back(daemon.http_port())
        .send(test::HttpRequest{"GET", "/recordings/long/mixed" + token}.to_string());
    ASSERT_TRUE(stalled.back().read_until("\r\n\r\n").starts_with("HTTP/1.1 200"));
  }
  EXPECT_THAT(daemon.get("/recordings/long/in" + token),
              is_reply(503, R"({"error":"recording downloads at capacity, retry later"})"));
  stalled.pop_back();
  EXPECT_TRUE(eventually([&] { return daemon.get("/recordings/long/in" + token).status == 200; }));

  daemon.stop();
  EXPECT_THAT(daemon.log(), HasSubstr("HTTP shutdown budget elapsed; aborting server task"));
}

}  // namespace
}  // namespace kelvaron
