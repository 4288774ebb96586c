#include "firewall/service.h"

#include <fstream>

#include "core/call_stats.h"
#include "firewall/overlap.h"
#include "firewall/scripts.h"
#include "support/child_process.h"
#include "support/fake_rtp_peer.h"
#include "support/own_network.h"
#include "support/runtime_test.h"

namespace kelvaron::firewall {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

/// The real tool, behind a gate that lets a test keep the worker busy.
class WatchedRunner : public SystemNftRunner {
 public:
  using SystemNftRunner::SystemNftRunner;

  Task<FirewallResult<>> apply(std::string script, Duration timeout) const override {
    scripts.lock()->push_back(script);
    if (held) co_await released.wait();
    co_return co_await SystemNftRunner::apply(std::move(script), timeout);
  }

  mutable base::Guarded<std::vector<std::string>> scripts;
  std::atomic<bool> held = false;
  runtime::Flag released;
};

class Firewall : public test::RuntimeTest {
 protected:
  Firewall() { freeze_clock(); }

  void start_service() {
    service_ = run(FirewallService::start({core::FirewallMode::Nftables, 30}, "20002-20010", runner_)).value();
    runner_->scripts.lock()->clear();
  }

  FirewallLease open(uint16_t port) { return run(service_.handle().open(port)).value().value(); }

  /// Returns with the worker inside the run that opens port 20002.
  auto keep_worker_busy() {
    runner_->held = true;
    auto opener = start(service_.handle().open(20002));
    settle();
    return opener;
  }

  /// Whether a packet reaches the port. One to a port outside the range follows it, to show that it has had its chance.
  static bool passes(uint16_t port) {
    const test::FakeRtpPeer target(core::Codec::Pcmu, {net::IpAddress::loopback(), port});
    const test::FakeRtpPeer outside;
    test::FakeRtpPeer sender;
    for (const auto* to : {&target, &outside}) {
      sender.connect(to->address());
      sender.send_tone(400);
    }
    EXPECT_TRUE(outside.hears(400, 1));
    return !target.packets().empty();
  }

  static std::string ruleset() { return test::output_of({"nft", "list ruleset"}); }
  static core::StatsSnapshot stats() { return core::CallStats::global().snapshot(); }

  std::shared_ptr<WatchedRunner> runner_ = std::make_shared<WatchedRunner>();
  FirewallService service_;
};

TEST_F(Firewall, OnlyOpenPortsPassAndShutdownClosesThemAll) {
  RUN_IN_OWN_NETWORK();
  start_service();
  EXPECT_FALSE(passes(20002));
  const FirewallLease first = open(20002);
  EXPECT_TRUE(passes(20002));
  EXPECT_FALSE(passes(20003));

  first.handle.close(first.port, first.generation);
  open(20010);
  EXPECT_FALSE(passes(20002));
  EXPECT_TRUE(passes(20010));
  EXPECT_EQ(stats().firewall_active_ports, 1);

  EXPECT_TRUE(run(service_.shutdown(5s)));
  EXPECT_FALSE(passes(20010));
  EXPECT_THAT(ruleset(), Not(HasSubstr("elements")));
  EXPECT_EQ(stats().firewall_active_ports, 0);
  EXPECT_EQ(run(first.handle.open(20002)).error().kind(), FirewallError::Kind::WorkerClosed);
}

TEST_F(Firewall, AStartReplacesAnEarlierGuardAndTheLastHandleFlushes) {
  RUN_IN_OWN_NETWORK();
  start_service();
  const std::string fresh = ruleset();
  test::output_of({"nft", "add element inet kelvaron active_ports { 20004 }"});
  const FirewallService earlier = service_;
  start_service();
  EXPECT_EQ(ruleset(), fresh);

  open(20002);
  service_ = {};
  ASSERT_TRUE(test::eventually([&] { return log_.contains("active_ports cleanly flushed"); }));
  EXPECT_EQ(ruleset(), fresh);
}

TEST_F(Firewall, StaleClosesAndInvalidPortsChangeNothing) {
  RUN_IN_OWN_NETWORK();
  start_service();
  const FirewallLease old = open(20002);
  open(20002);
  runner_->scripts.lock()->clear();

  old.handle.close(old.port, old.generation);
  EXPECT_EQ(run(old.handle.open(20003)).error().debug_text(),
            R"(InvalidPort { port: 20003, reason: "odd RTCP ports are reserved and cannot be opened" })");
  EXPECT_EQ(run(old.handle.open(20012)).error().to_string(),
            "invalid port 20012: port outside configured RTP range 20002-20010");
  EXPECT_THAT(runner_->scripts.copy(), testing::IsEmpty());
  EXPECT_TRUE(passes(20002));
}

TEST_F(Firewall, WhatQueuesUpIsOneBatchAndAShutdownEndsIt) {
  RUN_IN_OWN_NETWORK();
  start_service();
  keep_worker_busy();
  const FirewallHandle handle = service_.handle();
  const std::array openers{start(handle.open(20008)), start(handle.open(20004))};
  const auto abandoned = start(handle.open(20006));
  settle();
  abandoned.abort();
  const auto shutdown = start(service_.shutdown(5s));
  const auto too_late = start(handle.open(20010));
  settle();
  runner_->released.set();

  for (const auto& opener : openers) EXPECT_TRUE(finish(opener));
  EXPECT_TRUE(finish(shutdown));
  EXPECT_EQ(finish(too_late).error().kind(), FirewallError::Kind::WorkerClosed);
  const std::string flush = "flush set inet kelvaron active_ports\n";
  const std::string add = flush + "add element inet kelvaron active_ports ";
  EXPECT_THAT(runner_->scripts.copy(),
              ElementsAre(add + "{ 20002 timeout 30s }\n",
                          add + "{ 20002 timeout 30s, 20004 timeout 30s, 20008 timeout 30s }\n", flush));
}

TEST_F(Firewall, AFailedBatchIsRolledBackAndTheHeartbeatRestoresTheSet) {
  RUN_IN_OWN_NETWORK();
  start_service();
  advance(10s);
  EXPECT_THAT(runner_->scripts.copy(), testing::IsEmpty()) << "nothing to renew";
  open(20002);
  test::output_of({"nft", "delete table inet kelvaron"});
  EXPECT_THAT(run(service_.handle().open(20004)).error().to_string(), HasSubstr("No such file or directory"));
  advance(10s);
  ASSERT_TRUE(test::eventually([&] { return log_.contains("heartbeat update failed err=CommandFailed(\""); }));
  EXPECT_EQ(stats().firewall_update_failures, 2);

  test::output_of({"nft", nft_setup_script(20002, 20010)});
  advance(10s);
  ASSERT_TRUE(test::eventually([&] { return log_.contains("heartbeat refreshed active=1"); }));
  EXPECT_TRUE(passes(20002));
  EXPECT_FALSE(passes(20004));

  test::output_of({"nft", "delete table inet kelvaron"});
  EXPECT_EQ(run(service_.shutdown(5s)).error().kind(), FirewallError::Kind::CommandFailed);
}

TEST_F(Firewall, AWorkerThatHangsIsAbortedWhenTheBudgetIsSpent) {
  RUN_IN_OWN_NETWORK();
  start_service();
  const auto opener = keep_worker_busy();
  const auto shutdown = start(service_.shutdown(2500ms));
  advance(2500ms);
  EXPECT_EQ(finish(shutdown).error().to_string(), "firewall operation timed out after 2.5s");
  EXPECT_EQ(finish(opener).error().kind(), FirewallError::Kind::WorkerClosed);
}

TEST_F(Firewall, DisabledOrMisconfiguredItNeverRunsTheTool) {
  RUN_IN_OWN_NETWORK();
  service_ = run(FirewallService::start({}, "nonsense", runner_)).value();
  EXPECT_FALSE(run(service_.handle().open(20002)).value());
  service_.handle().close(20002, 1);
  EXPECT_TRUE(run(service_.shutdown(0s)));
  EXPECT_FALSE(log_.contains("WARN"));

  const std::tuple<Platform, const char*, uint64_t, const char*> cases[] = {
      {Platform::MacOS, "2-9", 30, "UnsupportedPlatform(\"MacOS\")"},
      {Platform::Linux, "9-2", 30, "9-2"},
      {Platform::Linux, "2-9", 29, "between 30 and 3600"},
      {Platform::Linux, "2-9", 3601, "between 30 and 3600"},
  };
  for (const auto& [platform, range, timeout, error] : cases) {
    const auto runner = std::make_shared<SystemNftRunner>(platform);
    EXPECT_THAT(
        run(FirewallService::start({core::FirewallMode::Nftables, timeout}, range, runner)).error().debug_text(),
        HasSubstr(error));
  }
  EXPECT_EQ(ruleset(), "");
}

TEST(Overlap, IsReportedUnlessThePortsAreReserved) {
  RUN_IN_OWN_NETWORK();
  const std::tuple<core::PortRange, uint16_t, const char*, bool, bool> cases[] = {
      {{20002, 40001}, 5060, "", true, false},
      {{20002, 40001}, 5060, "8080,32768-40000", true, false},
      {{20002, 40001}, 5060, "8080,32768-35000,35001-40001", false, false},
      {{5000, 32767}, 5060, "", false, true},
  };
  for (const auto& [range, sip_port, reserved, ephemeral, sip] : cases) {
    std::ofstream("/proc/sys/net/ipv4/ip_local_reserved_ports") << reserved << '\n';
    const test::LogCapture log;
    warn_of_overlaps(range, sip_port);
    EXPECT_EQ(log.contains("net.ipv4.ip_local_reserved_ports"), ephemeral) << reserved;
    EXPECT_EQ(log.contains("holds the SIP port"), sip);
  }
}

}  // namespace
}  // namespace kelvaron::firewall
