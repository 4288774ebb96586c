#include "net/peer_shares.h"

#include <gmock/gmock.h>

#include <thread>

namespace kelvaron::net {
namespace {

IpAddress address(uint32_t number) {
  const uint8_t bytes[] = {10, static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 8),
                           static_cast<uint8_t>(number)};
  return IpAddress::from_bytes(bytes).value();
}

TEST(PeerShares, EachAddressHoldsItsShareAloneAndGetsBackWhatItGivesBack) {
  const PeerShares shares(2);
  std::optional first = shares.try_take(address(1));
  const std::optional second = shares.try_take(address(1));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(shares.try_take(address(1)));
  EXPECT_TRUE(shares.try_take(address(2))) << "another address has a share of its own";
  first.reset();
  EXPECT_TRUE(shares.try_take(address(1)));
  EXPECT_TRUE(PeerShares(0).try_take(address(1))) << "at least one part";
}

// Clients come and go for months: the table must not keep an entry for each address that ever took a part.
TEST(PeerShares, AnAddressThatHoldsNothingIsForgotten) {
  const PeerShares shares(4);
  std::vector<PeerShares::Share> held;
  for (uint32_t number = 0; number < 1000; ++number) held.push_back(shares.try_take(address(number)).value());
  EXPECT_EQ(shares.addresses(), 1000);
  // A share may be given back on another loop than the one that took it.
  std::thread([&] {
    while (held.size() > 500) held.pop_back();
  }).join();
  EXPECT_EQ(shares.addresses(), 500);
  held.clear();
  EXPECT_EQ(shares.addresses(), 0);

  // Nor for those that were refused.
  for (int i = 0; i < 4; ++i) held.push_back(shares.try_take(address(1)).value());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(shares.try_take(address(1)));
  held.clear();
  EXPECT_EQ(shares.addresses(), 0);
}

}  // namespace
}  // namespace kelvaron::net
