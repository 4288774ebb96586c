#include "sip/engine_fixture.h"
#include "sip/keepalive.h"
#include "sip/trunk.h"

namespace kelvaron::sip {
namespace {

using testing::ElementsAre;

constexpr auto challenge = R"(WWW-Authenticate: Digest realm="home", nonce="n", qop=auth)";

class Endpoints : public EngineAndPeerTest {
 protected:
  void SetUp() override {
    freeze_clock();
    peer_.auto_respond("REGISTER", std::nullopt);
    config_.trunks = {peer_.trunk()};
  }

  EndpointStatus status() {
    sync();
    settle();
    return engine_->endpoint_status("carrier").value();
  }

  /// The next REGISTER, which must come after exactly that long.
  SipText register_after(Duration wait) {
    sync();
    const size_t before = peer_.count("REGISTER");
    advance(wait - 1ms);
    EXPECT_EQ(peer_.count("REGISTER"), before);
    advance(1ms);
    return peer_.expect("REGISTER");
  }

  bool admits(const char* ip) { return engine_->allowlist().contains(*net::IpAddress::parse(ip)); }
};

TEST_F(Endpoints, RegistersRefreshesBeforeTheGrantedExpiryAndUnregisters) {
  test::FakeSipPeer& proxy = peer_;
  config_.trunks[0].registrar = "192.0.2.1:5070";
  config_.trunks[0].outbound_proxy = proxy.address().to_string();
  config_.trunks[0].auth_username = "login@home";
  start_engine();
  const SipText first = proxy.expect("REGISTER");
  EXPECT_EQ(first.uri, "sip:192.0.2.1:5070");
  EXPECT_EQ(first.uri_of("To"), "sip:alice@192.0.2.1");
  EXPECT_EQ(status().registration_label(), "connecting");

  proxy.respond(first, 423, {"Min-Expires: 7200"});
  proxy.respond(proxy.expect("REGISTER"), 401, {challenge});
  const SipText signed_request = proxy.expect("REGISTER");
  EXPECT_TRUE(signed_request.proves("secret"));
  EXPECT_EQ(signed_request.parameter("Authorization", "username"), "login@home");
  EXPECT_EQ(signed_request.parameter("Authorization", "nc"), "00000001") << "the first use of the nonce";
  EXPECT_EQ(signed_request.header("Expires"), "7200");
  proxy.respond(signed_request, 200,
                {"Contact: <sip:other@192.0.2.9>;expires=5, " + first.header("Contact") + ";expires=300"});
  EXPECT_EQ(next<RegistrationChanged>().state, RegistrationState::Registered);
  EXPECT_EQ(status().registration_expires_in, 300);

  const SipText refresh = register_after(240s);
  EXPECT_EQ(refresh.call_id, first.call_id);
  EXPECT_EQ(refresh.cseq, 4);
  proxy.respond(refresh, 100);  // A proxy on the way may say so; only the 200 ends the transaction.
  proxy.respond(refresh, 200, {"Expires: 20"});
  proxy.respond(register_after(10s), 200);
  sync();

  const auto shutdown = start(engine_->shutdown(5s));
  proxy.respond(proxy.expect("REGISTER"), 401, {challenge});
  const SipText last = proxy.expect("REGISTER");
  EXPECT_TRUE(last.proves("secret"));
  EXPECT_EQ(last.header("Expires"), "0");
  proxy.respond(last, 200);
  finish(shutdown);
  EXPECT_EQ(engine_->counters().register_success, 3);
  EXPECT_EQ(engine_->counters().register_rejected, 0);
}

TEST_F(Endpoints, BacksOffAfterRefusalsAndOutlivesAFailedRefresh) {
  start_engine();
  peer_.respond(peer_.expect("REGISTER"), 403);
  EXPECT_EQ(status().registration_code, 403);
  EXPECT_FALSE(status().is_ready());
  peer_.respond(register_after(30s), 423, {"Min-Expires: 1"});
  peer_.respond(register_after(60s), 503, {"Retry-After: 200 (maintenance)"});
  peer_.respond(register_after(200s), 200, {"Expires: 600"});
  EXPECT_EQ(status().registration_code, std::nullopt);

  register_after(540s);
  pass(32s);
  EXPECT_EQ(status().registration, RegistrationState::Registered);
  register_after(2s);
  pass(32s);
  EXPECT_EQ(status().registration, RegistrationState::Connecting);
  EXPECT_EQ(engine_->counters().register_rejected, 3);
  EXPECT_EQ(engine_->counters().register_transport_errors, 2);

  const auto shutdown = start(engine_->shutdown(4s));
  advance(2s);
  finish(shutdown);
}

TEST_F(Endpoints, RegistersAgainAtTheAddressThatTheRegistrarSaw) {
  config_.public_ip.reset();
  start_engine();
  const auto respond_through_nat = [&](const SipText& request) {
    std::string response = test::sip_response(request, 200);
    peer_.send(response.replace(response.find(";rport"), 6, ";rport=7000;received=203.0.113.9"), request.from);
  };
  const SipText first = peer_.expect("REGISTER");
  respond_through_nat(first);
  const SipText second = peer_.expect("REGISTER");
  EXPECT_THAT(second.headers("Contact"),
              ElementsAre("<sip:alice@203.0.113.9:7000>", first.header("Contact") + ";expires=0"));
  peer_.respond(second, 400);  // It takes only one Contact.
  const SipText third = peer_.expect("REGISTER");
  EXPECT_THAT(third.headers("Contact"), ElementsAre("<sip:alice@203.0.113.9:7000>"));
  respond_through_nat(third);
  pass(5s);
  EXPECT_EQ(peer_.count("REGISTER"), 3);
  EXPECT_EQ(engine_->nat().announced_addr().to_string(), "203.0.113.9:7000");
}

TEST_F(Endpoints, KeepalivesTellLivenessAndCountEachSilenceOnce) {
  EXPECT_EQ(keepalive_period(0, true), std::nullopt);
  EXPECT_EQ(keepalive_period(60, true), 60s);
  EXPECT_EQ(keepalive_period(60, false), 25s);
  EXPECT_EQ(keepalive_period(5, false), 5s);

  config_.public_ip.reset();
  config_.trunks[0].registers = false;
  peer_.auto_respond("OPTIONS", std::nullopt);
  start_engine();
  const SipText ping = peer_.expect("OPTIONS");
  EXPECT_EQ(status().liveness, Liveness::Unknown);
  pass(40ms);
  peer_.respond(ping, 404);
  EXPECT_EQ(status().liveness, Liveness::Alive);
  EXPECT_EQ(status().last_options_rtt_ms, 40);

  pass(75s);
  EXPECT_EQ(status().liveness, Liveness::Timeout);
  EXPECT_EQ(engine_->counters().options_keepalive_timeouts, 1);
  peer_.expect("OPTIONS");
  peer_.expect("OPTIONS");
  peer_.respond(peer_.expect("OPTIONS"), 200);
  EXPECT_EQ(status().liveness, Liveness::Alive);
}

TEST_F(Endpoints, TheRegistryTellsWhichTrunksAreUsable) {
  auto broken = peer_.trunk("a");
  broken.registrar = "[::1";
  config_.trunks = {peer_.trunk("d", false), peer_.trunk("c", false), peer_.trunk("b"), broken};
  start_engine();
  EXPECT_TRUE(test::eventually([&] { return log_.contains("invalid registrar URI, trunk disabled"); }));
  settle();
  engine_->set_endpoint_active("c", false);

  std::vector<std::string> seen;
  for (const auto& each : engine_->registration_states()) {
    seen.push_back(fmt::format("{} {} {} {}", each.name, each.state,
                               engine_->endpoint_status(each.name)->registration_label(), each.active));
  }
  EXPECT_THAT(seen, ElementsAre("a rejected rejected true", "b connecting connecting true", "c registered none false",
                                "d registered none true"));
  EXPECT_EQ(engine_->endpoints().first_registered_trunk()->name, "d");
  EXPECT_EQ(engine_->endpoints().credentials_for(net::IpAddress::loopback(), "").password, "secret");
  EXPECT_EQ(engine_->endpoints().credentials_for(*net::IpAddress::parse("127.0.0.2"), "alice").password, "");

  config_.trunks.push_back(peer_.trunk("b"));
  EXPECT_EQ(run(SipEngine::start(config_)).error().to_string(), "endpoint 'b' already exists");
}

TEST_F(Endpoints, ReplacingLeavesNoGapAndRemovingReleasesOnlyItsOwnHosts) {
  test::FakeSipPeer old_host({*net::IpAddress::parse("127.0.0.2"), 0});
  test::FakeSipPeer new_host({*net::IpAddress::parse("127.0.0.3"), 0});
  config_.trunks = {old_host.trunk()};
  start_engine();
  old_host.expect("REGISTER");
  next<RegistrationChanged>();
  old_host.auto_respond("REGISTER", std::nullopt);
  engine_->set_endpoint_active("carrier", false);

  // The caller gives up, and the old registrar never answers: the change is made all the same.
  const auto replace = start(engine_->replace_endpoint(new_host.trunk(), 0, false));
  EXPECT_EQ(old_host.expect("REGISTER").header("Expires"), "0");
  replace.abort();
  EXPECT_TRUE(admits("127.0.0.2") && admits("127.0.0.3"));
  pass(3s);
  new_host.expect("REGISTER");
  next<RegistrationChanged>();
  const size_t repeats = old_host.count("REGISTER");
  pass(30s);
  EXPECT_EQ(old_host.count("REGISTER"), repeats);
  EXPECT_FALSE(admits("127.0.0.2"));
  EXPECT_FALSE(status().active);

  ASSERT_TRUE(engine_->endpoints().start(new_host.trunk("twin", false), EndpointSource::Api, 0, true));
  EXPECT_TRUE(run(engine_->remove_endpoint("carrier")));
  EXPECT_EQ(new_host.expect("REGISTER").header("Expires"), "0");
  EXPECT_TRUE(engine_->is_endpoint_active("carrier") && admits("127.0.0.3"));
  EXPECT_TRUE(run(engine_->remove_endpoint("twin")));
  EXPECT_EQ(run(engine_->replace_endpoint(new_host.trunk(), 0, true)).error().to_string(), "unknown endpoint: carrier");
  EXPECT_FALSE(admits("127.0.0.3"));
}

TEST_F(Endpoints, AddressesAreReadWithAndWithoutPorts) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {" 192.0.2.1 ", "192.0.2.1", "192.0.2.1:5060"},
      {"localhost:5070", "localhost", "127.0.0.1:5070"},
      {"[2001:db8::1]", "[2001:db8::1]", "[2001:db8::1]:5060"},
      {"[2001:db8::1]:5070", "[2001:db8::1]", "[2001:db8::1]:5070"},
  };
  for (const auto& [registrar, domain, target] : cases) {
    const core::TrunkConfig trunk{.registrar = registrar, .outbound_proxy = " "};
    EXPECT_THAT(allowlist_hosts(trunk), ElementsAre(domain));
    EXPECT_EQ(run(resolve_signalling_target(trunk))->to_string(), target);
  }
}

TEST_F(Endpoints, TheAllowlistTakesNetworksAndKeepsAHostThroughFailedLookups) {
  config_.extra_allowed_cidrs = {" 198.51.100.77/25 ", "2001:db8::/32", "192.0.2.5", "10.0.0.0/33", "nonsense"};
  config_.trunks.clear();
  start_engine();
  EXPECT_EQ(log_.count("ignoring invalid extra_allowed_cidr"), 2);
  for (const char* inside : {"198.51.100.1", "2001:db8:1::1", "192.0.2.5"}) EXPECT_TRUE(admits(inside)) << inside;
  for (const char* outside : {"198.51.100.128", "2001:db9::1", "192.0.2.6", "10.0.0.0"}) EXPECT_FALSE(admits(outside));

  engine_->allowlist().add_host("[fd00::1]");
  advance(Allowlist::refresh_period);
  EXPECT_TRUE(admits("fd00::1"));

  Allowlist list({});
  const net::IpAddress ip = *net::IpAddress::parse("203.0.113.1");
  list.add_host("trunk.test");
  list.apply({{"trunk.test", {ip}}});
  for (const bool kept : {true, false}) {
    advance(Allowlist::grace_period);
    list.apply({{"trunk.test", {}}});
    EXPECT_EQ(list.contains(ip), kept);
  }
}

TEST_F(Endpoints, TheEventBusServesCallsFirstAndDropsOnlyObservations) {
  config_.trunks.clear();
  start_engine();
  for (int i = 0; i < 260; ++i) engine_->events().publish(RegistrationChanged{"t", RegistrationState::Rejected});
  for (int i = 0; i < 260; ++i) engine_->events().publish(OutboundAnswered{"c"});
  EXPECT_TRUE(std::holds_alternative<OutboundAnswered>(*run(events_.next_event())));
  EXPECT_EQ(engine_->counters().event_bus_drops, 4);
  EXPECT_EQ(log_.count("event bus full"), 1);
}

}  // namespace
}  // namespace kelvaron::sip
