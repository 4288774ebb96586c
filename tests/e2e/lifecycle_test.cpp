#include <gmock/gmock.h>

#include <csignal>

#include "base/file.h"
#include "support/child_process.h"
#include "support/fake_sip_peer.h"
#include "support/own_network.h"
#include "support/runtime_test.h"

namespace kelvaron {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr std::string_view loopback_daemon = R"(
[ai]
[daemon]
http_port = 0
sip_port = 0
bind_ip = "127.0.0.1"
stun_server = ""
)";

class Lifecycle : public testing::Test {
 protected:
  test::ChildProcess start(std::optional<std::string> config) {
    if (config) directory_.write("kelvaron.toml", *config);
    return test::ChildProcess({.command = {KELVAROND_PATH},
                               .environment = {{"KELVARON_CONFIG", config ? "kelvaron.toml" : "absent.toml"},
                                               {"KELVARON_LOG", std::nullopt},
                                               {"NO_COLOR", "1"}},
                               .directory = directory_.path()});
  }

  test::TempDir directory_;
};

bool catches_sigterm(pid_t pid) {
  const std::string status = base::read_file(fmt::format("/proc/{}/status", pid)).value();
  return (std::stoull(status.substr(status.find("SigCgt:") + 7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
}

TEST_F(Lifecycle, EitherSignalRunsTheFivePhasesAndExitsCleanly) {
  for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}}) {
    auto daemon = start(std::string(loopback_daemon));
    ASSERT_TRUE(test::eventually([&] { return catches_sigterm(daemon.pid()); }));
    daemon.signal(number);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_THAT(daemon.output(),
                testing::ContainsRegex(fmt::format("v1.0.0-rc4 starting.*{} received, shutting down.*phase 1/5.*"
                                                   "phase 2/5.*budget_ms=5000.*phase 3/5.*budget_ms=8000.*phase 4/5.*"
                                                   "phase 5/5.*phases complete.*shut down cleanly",
                                                   name)));
    EXPECT_TRUE(std::filesystem::is_regular_file(directory_.path() / "data/kelvaron.db"));
  }
}

TEST_F(Lifecycle, TrunksRegisterAtStartAndUnregisterAtShutdown) {
  test::FakeSipPeer trunk;
  auto daemon = start(std::string(loopback_daemon) + trunk.trunk_toml());
  EXPECT_EQ(trunk.expect("REGISTER").header("Expires"), "3600");
  ASSERT_TRUE(daemon.wait_for_output("trunk registration changed trunk=carrier state=registered"));
  ASSERT_TRUE(test::eventually([&] { return catches_sigterm(daemon.pid()); }));
  daemon.signal(SIGTERM);
  EXPECT_EQ(trunk.expect("REGISTER").header("Expires"), "0");
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_THAT(daemon.output(), testing::ContainsRegex("phase 4/5.*SIP engine shutting down budget=5s.*"
                                                      "SIP engine stopped.*phase 5/5"));
}

TEST_F(Lifecycle, TheFirewallIsInstalledAtStartAndEmptiedAtShutdown) {
  RUN_IN_OWN_NETWORK();
  auto daemon = start(std::string(loopback_daemon) + "[firewall]\nmode = 'nftables'");
  ASSERT_TRUE(test::eventually([&] { return catches_sigterm(daemon.pid()); }));
  EXPECT_TRUE(daemon.wait_for_output("net.ipv4.ip_local_reserved_ports"));
  test::output_of({"nft", "add element inet kelvaron active_ports { 20100 }"});
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_THAT(test::output_of({"nft", "list ruleset"}),
              testing::AllOf(HasSubstr("udp dport 20002-40001 drop"), testing::Not(HasSubstr("20100"))));
}

TEST_F(Lifecycle, AFirewallThatCannotBeInstalledEndsTheStart) {
  RUN_IN_OWN_NETWORK();
  test::output_of({"nft", "add table inet kelvaron { set active_ports { type ipv4_addr; }; }"});
  auto daemon = start(std::string(loopback_daemon) + "[firewall]\nmode = 'nftables'");
  EXPECT_EQ(daemon.wait(), 1);
  EXPECT_THAT(daemon.error_output(), StartsWith("Error: failed to initialize dynamic nftables firewall\n\n"
                                                "Caused by:\n    firewall update command failed: "));
}

TEST_F(Lifecycle, AFailedStepIsReportedWithItsCause) {
  const std::string good(loopback_daemon);
  const std::string trunk = test::FakeSipPeer().trunk_toml("carrier", false);
  const std::tuple<std::optional<std::string>, const char*, const char*> cases[] = {
      {std::nullopt, "failed to load configuration", "config file not found"},
      {"[daemon", "failed to load configuration", "TOML parse error"},
      {"[daemon]", "failed to load configuration", "missing field `ai`"},
      {good + "data_dir = '${KELVARON_NO_SUCH_VARIABLE}'", "failed to load configuration", "KELVARON_NO_SUCH_VARIABLE"},
      {good + "rtp_port_range = '9-3'", "failed to load configuration", "9-3"},
      {good + "public_ip = 'here'", "invalid SIP configuration", "daemon.public_ip is not a valid IP: "},
      {good + trunk + trunk, "failed to start SIP engine", "endpoint 'carrier' already exists"},
      {good + "data_dir = 'kelvaron.toml'", "failed to create data_dir kelvaron.toml", "File exists"},
      {good + "data_dir = 'damaged'", "failed to open SQLite database", "storage error: file is not a database"},
  };
  directory_.write("damaged/kelvaron.db", "something else altogether");
  for (const auto& [config, step, cause] : cases) {
    auto daemon = start(config);
    EXPECT_EQ(daemon.wait(), 1);
    EXPECT_THAT(daemon.error_output(), StartsWith(fmt::format("Error: {}\n\nCaused by:\n    ", step)));
    EXPECT_THAT(daemon.error_output(), HasSubstr(cause));
    EXPECT_THAT(daemon.output(), HasSubstr("starting"));
  }
}

}  // namespace
}  // namespace kelvaron
