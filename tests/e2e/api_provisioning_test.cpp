#include <gmock/gmock.h>

#include "support/daemon.h"
#include "support/fake_ai_service.h"
#include "support/fake_sip_peer.h"
#include "support/fake_web_server.h"
#include "support/runtime_test.h"

namespace kelvaron {
namespace {

using test::Daemon;
using test::eventually;
using test::FakeSipPeer;
using test::is_reply;
using testing::HasSubstr;
using testing::StartsWith;

Json endpoint_at(const FakeSipPeer& registrar) {
  return {{"name", " acme "},
          {"host", registrar.address().to_string()},
          {"number", "1000"},
          {"username", FakeSipPeer::username},
          {"password", FakeSipPeer::password}};
}

bool becomes(const Daemon& daemon, std::string_view registration) {
  return eventually([&] { return daemon.get("/endpoints/acme").json()["registration"] == registration; });
}

Json route_to(std::string_view did, std::string_view url) {
  return {{"trunk", "acme"}, {"did", did}, {"handler", {{"type", "webhook"}, {"url", url}}}};
}

TEST(ApiProvisioning, AnEndpointIsCreatedMovedAndDeletedAndEachStepSurvivesARestart) {
  FakeSipPeer first;
  FakeSipPeer second;
  Daemon daemon;
  EXPECT_THAT(daemon.get("/trunks"), is_reply(200, R"({"trunks":[]})"));
  EXPECT_THAT(daemon.post("/endpoints", endpoint_at(first)),
              is_reply(201, StartsWith(R"({"name":"acme","number":"1000",)")));
  ASSERT_TRUE(becomes(daemon, "registered"));
  EXPECT_THAT(daemon.get("/endpoints").body,
              StartsWith(R"({"endpoints":[{"active":true,"calls_in_progress":0,"host":)"));

  EXPECT_EQ(daemon.put("/endpoints/acme", {{"host", second.address().to_string()}}).status, 200);
  second.expect("REGISTER");
  EXPECT_EQ(daemon.post("/endpoints/acme/deactivate").status, 200);
  daemon.restart();
  EXPECT_EQ(daemon.get("/endpoints/acme").json()["active"], false);
  EXPECT_EQ(daemon.post("/endpoints/acme/activate").status, 200);
  EXPECT_EQ(daemon.post("/calls", {{"call_id", "a"}, {"destination", "123"}}).status, 202);
  second.expect_call().respond(486);
  EXPECT_EQ(daemon.wait_for_cdr("a")["trunk"], "acme");

  EXPECT_THAT(daemon.del("/endpoints/acme"), is_reply(409, HasSubstr("must be deactivated (active=true)")));
  EXPECT_EQ(daemon.post("/endpoints/acme/deactivate").status, 200);
  ASSERT_TRUE(eventually(
      [&] { return daemon.get("/endpoints/acme/calls").body == R"({"calls":[],"count":0,"endpoint":"acme"})"; }));
  EXPECT_THAT(daemon.del("/endpoints/acme"), is_reply(200, R"({"name":"acme","status":"deleted"})"));
  daemon.restart();
  EXPECT_THAT(daemon.get("/endpoints"), is_reply(200, R"({"endpoints":[]})"));
}

TEST(ApiProvisioning, HealthAndReadinessFollowTheTrunks) {
  FakeSipPeer refusing;
  refusing.auto_respond("REGISTER", 403);
  Daemon daemon;
  EXPECT_THAT(daemon.get("/health"), is_reply(200, R"({"status":"ok","version":"1.0.0-rc4","trunks":[]})"));

  daemon.post("/endpoints", endpoint_at(refusing));
  ASSERT_TRUE(becomes(daemon, "rejected"));
  EXPECT_THAT(
      daemon.get("/health"),
      is_reply(503, R"({"status":"degraded","version":"1.0.0-rc4","trunks":[{"name":"acme","state":"rejected"}]})"));
  EXPECT_THAT(
      daemon.get("/ready"),
      is_reply(
          503,
          testing::AllOf(
              StartsWith(R"({"ready":false,"version":"1.0.0-rc4","checks":[{"name":"db","ok":true},{"name":"disk",)"),
              testing::EndsWith(
                  R"js({"name":"rtp_ports","ok":true,"detail":"20/20 free"},)js"
                  R"js({"name":"sip_registration","ok":false,"detail":"no trunk registered (1 configured)"},)js"
                  R"js({"name":"reconciliation","ok":true}]})js"))));
  EXPECT_EQ(daemon.metric(R"(kelvaron_registrations{state="rejected"})"), 1);
  Json trunk = daemon.get("/trunks").json()["trunks"][0];
  EXPECT_EQ(trunk.size(), 13);
  EXPECT_EQ(trunk["registrar"], refusing.address().to_string());
  EXPECT_EQ(trunk["state"], "rejected");
  EXPECT_EQ(trunk["registration_code"], 403);
  EXPECT_EQ(trunk.at("registration_expires_in"), nullptr);

  daemon.post("/endpoints", {{"name", "direct"}, {"host", refusing.address().to_string()}, {"register", false}});
  EXPECT_EQ(daemon.get("/health").status, 200);
  EXPECT_THAT(daemon.get("/ready").body, HasSubstr(R"("ok":true,"detail":"1/2 trunk(s) usable")"));
}

TEST(ApiProvisioning, ARouteAnswersCallsAfterARestartAndIsListedWithoutItsSecrets) {
  FakeSipPeer trunk;
  test::FakeAiService service;
  test::FakeWebServer webhook(
      [](const auto&) { return test::FakeWebServer::Response{.body = R"({"objectives":"Sell."})"}; });
  Daemon daemon({.config = "[inbound]\nanswer_delay_ms = 0\n" + service.configuration(test::AiProtocol::OpenAi)});
  daemon.post("/endpoints", endpoint_at(trunk));

  EXPECT_THAT(daemon.put("/inbound_routes", route_to("+10 00", "https://user:secret@example.com/a?key=secret")),
              is_reply(201, testing::AllOf(StartsWith(R"({"trunk":"acme","did":"+10 00","source":"api","handler":)"),
                                           testing::Not(HasSubstr("secret")))));
  EXPECT_EQ(daemon.put("/inbound_routes", route_to("1000", webhook.url("/agent?key=secret"))).status, 200);
  EXPECT_EQ(daemon.put("/inbound_routes", route_to("2000", webhook.url())).status, 201);
  EXPECT_THAT(daemon.del("/inbound_routes", {{"trunk", "acme"}, {"did", "2000"}}), is_reply(204, ""));
  daemon.restart();

  EXPECT_THAT(daemon.get("/inbound_routes"),
              is_reply(200, R"({"inbound_routes":[{"did":"1000","handler":{"type":"webhook","url":")" + webhook.url() +
                                R"(/agent?…"},"source":"api","trunk":"acme"}]})"));
  test::FakeCall call = trunk.call(daemon.sip_address(), {.did = "1000"});
  EXPECT_EQ(call.final_response().status, 200);
  EXPECT_THAT(webhook.next_request().target, StartsWith("/agent?key=secret&did=1000&"));
  EXPECT_THAT(service.next_session().instructions(), HasSubstr("Sell."));
  call.hang_up();

  EXPECT_THAT(daemon.del("/inbound_routes?trunk=acme&did=%2B1000"), is_reply(204, ""));
  EXPECT_GE(trunk.call(daemon.sip_address(), {.did = "1000"}).final_response().status, 400);
}

}  // namespace
}  // namespace kelvaron
