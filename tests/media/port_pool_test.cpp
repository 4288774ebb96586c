#include "media/port_pool.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace kelvaron::media
