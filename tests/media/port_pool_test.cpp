#include "media/port_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/call_stats.h"
#include "support/port_block.h"
#include "support/runtime_test.h"

namespace kelvaron::media {
namespace {

TEST(RtpPortPool, LeasesEveryWholePairOfTheRangeLowestFirst) {
  const std::tuple<core::PortRange, size_t, size_t> cases[] = {{{20002, 40001}, 10000, 20002},
                                                               {{10001, 10004}, 1, 10002},
                                                               {{40001, 40002}, 0, 0},
                                                               {{60000, 65535}, 2768, 60000}};
  for (const auto& [range, pairs, first] : cases) {
    const RtpPortPool pool(range);
    EXPECT_EQ(pool.total_pairs(), pairs);
    std::vector<RtpPortLease> leases;
    while (auto lease = pool.allocate()) {
      ASSERT_EQ(lease->rtp_port(), first + 2 * leases.size());
      leases.push_back(*std::move(lease));
    }
    EXPECT_EQ(leases.size(), pairs);
    EXPECT_EQ(pool.free_count(), 0);
    EXPECT_EQ(pool.allocate().error().to_string(),
              fmt::format("no RTP ports available in range {}-{}", range.start, range.end));
    if (pairs == 0) continue;

    leases.erase(leases.begin());
    EXPECT_EQ(pool.free_count(), 1);
    EXPECT_EQ(pool.allocate().value().rtcp_port(), first + 1);
  }
}

TEST(RtpPortPool, NeverLeasesAPairTwice) {
  const RtpPortPool pool({0, 5});
  std::array<std::atomic<bool>, 6> held{};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20'000; ++round) {
        const auto lease = pool.allocate();
        if (!lease) continue;
        ASSERT_FALSE(held.at(lease->rtp_port()).exchange(true));
        held.at(lease->rtp_port()) = false;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(pool.free_count(), 3);
}

class BoundPortPool : public test::RuntimeTest {
 protected:
  BoundPortPool() { freeze_clock(); }

  /// Another program's socket on a port of the range.
  static net::UdpSocket hold(uint16_t port) { return net::UdpSocket::bind({net::IpAddress::loopback(), port}).value(); }

  [[nodiscard]] uint16_t first() const { return ports_[0]; }

  [[nodiscard]] static uint64_t bind_failures() { return core::CallStats::global().rtp_port_bind_failures.get(); }

  test::PortBlock ports_{8};
  const RtpPortPool pool_{{first(), static_cast<uint16_t>(first() + 7)}};
  const net::IpAddress ip_ = net::IpAddress::loopback();
};

TEST_F(BoundPortPool, APortThatAnotherProgramHoldsIsSkippedWarnedOfOnceAMinuteAndTriedAgainLater) {
  std::optional<net::UdpSocket> other = hold(first());
  const uint64_t failures = bind_failures();
  const auto taken_port = [&] { return pool_.allocate_bound(ip_).value(); };

  // The next free pair is bound instead, and the socket that comes with it is the one that holds it.
  std::optional<BoundRtpPort> bound = taken_port();
  EXPECT_EQ(bound->lease.rtp_port(), first() + 2);
  EXPECT_EQ(bound->socket.local_address(), net::SocketAddress(ip_, first() + 2));
  EXPECT_FALSE(net::UdpSocket::bind({ip_, static_cast<uint16_t>(first() + 2)}));
  EXPECT_EQ(bind_failures(), failures + 1);
  EXPECT_EQ(log_.count(fmt::format("RTP port held by another program; skipping its pair for now port={} ", first())),
            1);
  EXPECT_TRUE(log_.contains("error=Address already in use"));
  EXPECT_EQ(pool_.free_count(), 2) << "the busy pair is not free";

  // Given back, the pair goes to the pool with its port free for the next call.
  bound.reset();
  EXPECT_EQ(pool_.free_count(), 3);
  EXPECT_EQ(taken_port().lease.rtp_port(), first() + 2);

  // Before its time the busy pair is not tried; after it, it is, and is skipped again without a second warning.
  advance(RtpPortPool::busy_retry - 1ms);
  EXPECT_EQ(taken_port().lease.rtp_port(), first() + 2);
  EXPECT_EQ(bind_failures(), failures + 1);
  advance(1ms);
  EXPECT_EQ(taken_port().lease.rtp_port(), first() + 2);
  EXPECT_EQ(bind_failures(), failures + 2);
  EXPECT_EQ(log_.count("RTP port held by another program"), 1);

  // A minute after the first warning it is warned of again; once the other program lets go, it is leased again.
  advance(RtpPortPool::busy_warning_interval);
  EXPECT_EQ(taken_port().lease.rtp_port(), first() + 2);
  EXPECT_EQ(log_.count("RTP port held by another program"), 2);
  other.reset();
  advance(RtpPortPool::busy_retry);
  EXPECT_EQ(taken_port().lease.rtp_port(), first());
  EXPECT_EQ(pool_.free_count(), 4);
}

TEST_F(BoundPortPool, WhenEveryPortIsHeldOrAnotherFailureComesNothingStaysTaken) {
  std::vector<net::UdpSocket> others;
  for (uint16_t port = first(); port < first() + 8; port += 2) others.push_back(hold(port));
  EXPECT_EQ(pool_.allocate_bound(ip_).error().kind(), MediaError::Kind::PortsExhausted);
  EXPECT_EQ(pool_.free_count(), 0);
  others.clear();
  advance(RtpPortPool::busy_retry);

  // An address that this host does not have is no taken port: the allocation fails and the pair stays free.
  const auto elsewhere = pool_.allocate_bound(net::IpAddress::parse("192.0.2.1").value());
  EXPECT_EQ(elsewhere.error().kind(), MediaError::Kind::Bind);
  EXPECT_THAT(elsewhere.error().to_string(),
              testing::StartsWith(fmt::format("bind RTP 192.0.2.1:{}: Cannot assign requested address", first())));
  EXPECT_EQ(pool_.free_count(), 4);
}

}  // namespace
}  // namespace kelvaron::media
