#include <gmock/gmock.h>

#include <csignal>

#include "support/daemon.h"
#include "support/fake_sip_peer.h"
#include "support/fake_web_server.h"
#include "support/own_network.h"

namespace kelvaron {
namespace {

using test::Daemon;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr const char* with_firewall = "rtp_port_range = '20002-40001'\n[firewall]\nmode = 'nftables'";

void expect_failure(Daemon::Options options, std::string_view step, std::string_view cause) {
  options.until = Daemon::Until::Spawned;
  Daemon daemon(std::move(options));
  EXPECT_EQ(daemon.wait_for_exit(), 1);
  EXPECT_THAT(daemon.process().error_output(), StartsWith(fmt::format("Error: {}\n\nCaused by:\n    ", step)));
  EXPECT_THAT(daemon.process().error_output(), HasSubstr(cause));
  EXPECT_THAT(daemon.log(), testing::AllOf(HasSubstr("starting"), Not(HasSubstr("shut down cleanly"))));
}

TEST(Lifecycle, EitherSignalRunsTheFivePhasesAndExitsCleanly) {
  // A deadline of 0 stands for the default of 20 s, which the phases' caps fit in. A shorter one caps them, with a
  // tenth of it kept for the teardown and a fifth of the rest for the journals: 3 s leaves the others 2160 ms.
  for (const auto& [number, name, config, budgets] :
       {std::tuple{SIGTERM, "SIGTERM", "", std::pair<std::string, std::string>{"5000", "8000"}},
        {SIGINT, "SIGINT", "shutdown_deadline_secs = 0", {"5000", "8000"}},
        {SIGTERM, "SIGTERM", "shutdown_deadline_secs = 3", {"21[0-6][0-9]", "[0-9]{1,4}"}}}) {
    Daemon daemon({.config = config});
    daemon.process().signal(number);
    EXPECT_EQ(daemon.wait_for_exit(), 0);
    EXPECT_THAT(daemon.log(),
                testing::ContainsRegex(fmt::format("v1.0.0-rc4 starting.*{} received, shutting down.*phase 1/5.*"
                                                   "phase 2/5.*budget_ms={}.*phase 3/5.*budget_ms={}.*phase 4/5.*"
                                                   "phase 5/5.*phases complete.*shut down cleanly",
                                                   name, budgets.first, budgets.second)))
        << config;
    EXPECT_TRUE(std::filesystem::is_regular_file(daemon.data_dir() / "kelvaron.db"));
  }
}

TEST(Lifecycle, TrunksRegisterAtStartAndUnregisterAtShutdown) {
  test::FakeSipPeer trunk;
  Daemon daemon({.config = trunk.trunk_toml()});
  EXPECT_EQ(trunk.expect("REGISTER").header("Expires"), "3600");
  ASSERT_TRUE(daemon.wait_for_log("trunk registration changed trunk=carrier state=registered"));
  daemon.stop();
  EXPECT_EQ(trunk.expect("REGISTER").header("Expires"), "0");
  EXPECT_THAT(daemon.log(), testing::ContainsRegex("phase 4/5.*SIP engine shutting down budget=5s.*"
                                                   "SIP engine stopped.*phase 5/5"));
}

TEST(Lifecycle, TheFirewallIsInstalledAtStartAndEmptiedAtShutdown) {
  RUN_IN_OWN_NETWORK();
  Daemon daemon({.config = with_firewall});
  EXPECT_TRUE(daemon.wait_for_log("net.ipv4.ip_local_reserved_ports"));
  test::output_of({"nft", "add element inet kelvaron active_ports { 20100 }"});
  daemon.stop();
  EXPECT_THAT(test::output_of({"nft", "list ruleset"}),
              testing::AllOf(HasSubstr("udp dport 20002-40001 drop"), Not(HasSubstr("20100"))));
}

TEST(Lifecycle, AFirewallThatCannotBeInstalledEndsTheStart) {
  RUN_IN_OWN_NETWORK();
  test::output_of({"nft", "add table inet kelvaron { set active_ports { type ipv4_addr; }; }"});
  expect_failure({.config = with_firewall}, "failed to initialize dynamic nftables firewall",
                 "firewall update command failed: ");
}

TEST(Lifecycle, AFailedStepIsReportedWithItsCause) {
  const std::string trunk = test::FakeSipPeer().trunk_toml("carrier", false);
  const test::TempDir damaged;
  damaged.write("kelvaron.db", "something else altogether");
  const auto [listener, taken_port] = test::listen_on_loopback();
  const std::tuple<std::string, const char*, const char*> cases[] = {
      {"[daemon", "failed to load configuration", "TOML parse error"},
      {"data_dir = '${KELVARON_NO_SUCH_VARIABLE}'", "failed to load configuration", "KELVARON_NO_SUCH_VARIABLE"},
      {"rtp_port_range = '9-3'", "failed to load configuration", "9-3"},
      {"public_ip = 'here'", "invalid SIP configuration", "daemon.public_ip is not a valid IP: "},
      {trunk + trunk, "failed to start SIP engine", "endpoint 'carrier' already exists"},
      {"data_dir = 'kelvaron.toml'", "failed to create data_dir kelvaron.toml", "File exists"},
      {fmt::format("data_dir = '{}'", damaged.path()), "failed to open SQLite database",
       "storage error: file is not a database"},
      {"http_host = 'localhost'", "HTTP server failed", "invalid socket address syntax"},
      {fmt::format("http_port = {}", taken_port), "HTTP server failed", "Address already in use"},
  };
  for (const auto& [config, step, cause] : cases) expect_failure({.config = config}, step, cause);

  const std::pair<std::string, const char*> other_files[] = {
      {"absent.toml", "config file not found"}, {damaged.write("partial.toml", "[daemon]"), "missing field `ai`"}};
  for (const auto& [file, cause] : other_files) {
    expect_failure({.environment = {{"KELVARON_CONFIG", file}}}, "failed to load configuration", cause);
  }
}

TEST(Lifecycle, AStoredEndpointThatATrunkNowNamesEndsTheStart) {
  const test::FakeSipPeer registrar;
  Daemon daemon;
  ASSERT_EQ(daemon.post("/endpoints", {{"name", "acme"}, {"host", "127.0.0.1"}, {"register", false}}).status, 201);
  daemon.stop();
  daemon.options().config = registrar.trunk_toml("acme", false);
  daemon.options().until = Daemon::Until::Spawned;
  daemon.start();
  EXPECT_EQ(daemon.wait_for_exit(), 1);
  EXPECT_THAT(daemon.process().error_output(),
              StartsWith("Error: failed to load persisted endpoints\n\nCaused by:\n    endpoint 'acme' (base) "
                         "conflicts with a [[trunk]] of the same name"));
}

}  // namespace
}  // namespace kelvaron
