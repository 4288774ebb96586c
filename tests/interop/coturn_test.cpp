// coturn as the STUN server, behind a real NAT: the kernel's, on the loopback of the test's own network.

#include "support/daemon.h"
#include "support/fake_sip_peer.h"
#include "support/own_network.h"
#include "support/runtime_test.h"

namespace kelvaron {
namespace {

using test::output_of;
using testing::HasSubstr;
using testing::Not;

constexpr std::array server_ips{"198.51.100.1", "198.51.100.2"};
constexpr const char* public_ip = "203.0.113.7";

class Coturn : public testing::Test {
 protected:
  /// Starts the server, and a daemon that knows both of its addresses by one name. What is sent to each address leaves
  /// the NAT from that range of ports, or with none from the port it came from.
  void start(const std::array<std::string, 2>& port_ranges) {
    std::vector<std::string> command{"turnserver", "-n",        "--stun-only",       "--no-cli", "--no-tcp",
                                     "--no-tls",   "--no-dtls", "--log-file=stdout", "--db=db",  "--pidfile=pid"};
    std::string hosts;
    output_of({"ip", "address", "add", public_ip, "dev", "lo"});
    output_of({"nft", "add table ip nat; add chain ip nat out { type nat hook postrouting priority srcnat; }"});
    for (size_t i = 0; i < server_ips.size(); ++i) {
      output_of({"ip", "address", "add", server_ips[i], "dev", "lo"});
      output_of({"nft", fmt::format("add rule ip nat out ip daddr {} udp dport 3478 snat to {}{}", server_ips[i],
                                    public_ip, port_ranges[i])});
      command.push_back(fmt::format("--listening-ip={}", server_ips[i]));
      hosts += fmt::format("{} stun.test\n", server_ips[i]);
    }
    server_.emplace(test::ChildProcess::Options{.command = command});
    for (const char* ip : server_ips) {
      ASSERT_TRUE(test::eventually([&] { return output_of({"ss", "-uln"}).contains(fmt::format("{}:3478", ip)); }));
    }

    trunk_.emplace();
    daemon_.emplace(test::Daemon::Options{
        .config = "stun_server = 'stun.test:3478'\n" + trunk_->trunk_toml(),
        .environment = {{"RESOLV_MULTI", "on"}},
        .launcher = {"unshare", "--mount", "sh", "-c", R"(mount --bind "$0" /etc/hosts && exec "$1")",
                     files_.write("hosts", hosts)}});
  }

  net::SocketAddress announced_rtp_address() {
    test::FakeCall call = trunk_->expect_call();
    call.respond(486);
    return call.invite().rtp_address();
  }

  test::TempDir files_;
  std::optional<test::ChildProcess> server_;
  std::optional<test::FakeSipPeer> trunk_;
  std::optional<test::Daemon> daemon_;
};

TEST_F(Coturn, BehindANatThatKeepsPortsTheSipContactIsPublicAndNothingIsWarnedOf) {
  RUN_IN_OWN_NETWORK();
  ASSERT_NO_FATAL_FAILURE(start({"", ""}));
  EXPECT_EQ(trunk_->expect("REGISTER").uri_of("Contact"),
            fmt::format("sip:alice@{}:{}", public_ip, daemon_->sip_address().port));
  daemon_->post("/calls", {{"call_id", "a"}, {"destination", "2000"}});
  EXPECT_EQ(announced_rtp_address().to_string(), fmt::format("{}:{}", public_ip, daemon_->rtp_ports()[0]));
  daemon_->stop();
  EXPECT_THAT(daemon_->log(), Not(HasSubstr("WARN kelvaron_sip::nat")));
}

TEST_F(Coturn, BehindASymmetricNatTheMappedPortsAreAnnouncedWithAWarning) {
  RUN_IN_OWN_NETWORK();
  ASSERT_NO_FATAL_FAILURE(start({":4000-4099", ":4100-4199"}));
  EXPECT_TRUE(daemon_->wait_for_log("symmetric NAT detected"));
  daemon_->post("/calls", {{"call_id", "a"}, {"destination", "2000"}});
  const std::string mapped = fmt::format("{}:4[01][0-9][0-9]", public_ip);
  EXPECT_THAT(trunk_->expect("REGISTER").uri_of("Contact"), testing::MatchesRegex("sip:alice@" + mapped));
  EXPECT_THAT(announced_rtp_address().to_string(), testing::MatchesRegex(mapped));
}

}  // namespace
}  // namespace kelvaron
