#include "net/address.h"

#include "base/text.h"
#include "net/network.h"
#include "net/resolver.h"
#include "net/udp_socket.h"
#include "support/child_process.h"
#include "support/own_network.h"
#include "support/runtime_test.h"

namespace kelvaron::net {
namespace {

using NetTest = test::RuntimeTest;

TEST(HostPort, TellsAPortFromAnIpv6Literal) {
  const std::pair<const char*, HostPort> cases[] = {
      {"gw.example", {"gw.example", {}}}, {"gw:5070", {"gw", 5070}}, {"::1", {"::1", {}}}, {"[::1]", {"::1", {}}},
      {"[::1]:80", {"::1", 80}},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(HostPort::parse(text), parts) << text;
  for (const char* bad : {"", ":80", "gw:", "gw:65536", "gw:+1", "a:b:c", "[::1", "[gw]", "[::1]80"}) {
    EXPECT_EQ(HostPort::parse(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(SocketAddress::parse("[2001:DB8::0:1]:5060")->to_string(), "[2001:db8::1]:5060");
  EXPECT_EQ(IpAddress::parse("::ffff:192.0.2.1")->unmapped().to_string(), "192.0.2.1");
}

TEST_F(NetTest, KnowsTheBroadcastAddressesOfItsNetworks) {
  RUN_IN_OWN_NETWORK();
  test::output_of({"ip", "address", "add", "192.168.77.1/24", "broadcast", "+", "dev", "lo"});
  test::output_of({"ip", "address", "add", "10.9.0.1/16", "dev", "lo"});  // No broadcast address.
  test::output_of({"ip", "address", "add", "172.20.0.1/22", "broadcast", "+", "dev", "lo"});
  EXPECT_THAT(read_interface_broadcasts(), testing::UnorderedElementsAre(IpAddress::parse("192.168.77.255").value(),
                                                                         IpAddress::parse("172.20.3.255").value()));
}

TEST_F(NetTest, ResolvesNamesAndLiterals) {
  EXPECT_TRUE(run(resolve("localhost", test::patience)).value().front().is_loopback());
  EXPECT_EQ(run(resolve("192.0.2.1", 0s)).value().front().to_string(), "192.0.2.1");
  EXPECT_FALSE(run(resolve(std::string("localhost\0.example", 18))));
}

TEST_F(NetTest, ADatagramOutlivesAnAbandonedReceiveAndClosingFreesThePort) {
  const SocketAddress address = run([]() -> Task<SocketAddress> {
    UdpSocket socket = UdpSocket::bind({IpAddress::loopback(), 0}).value();
    const UdpSocket peer = UdpSocket::bind({IpAddress::loopback(), 0}).value();
    EXPECT_FALSE(UdpSocket::bind(socket.local_address()));
    EXPECT_FALSE(co_await runtime::timeout(0s, socket.receive()));

    EXPECT_TRUE(peer.send_to(base::as_bytes("hello"), socket.local_address()));
    co_await runtime::sleep_for(1ms);
    const Datagram datagram = (co_await socket.receive()).value();
    EXPECT_EQ(base::as_text(datagram.bytes), "hello");
    EXPECT_EQ(datagram.from, peer.local_address());
    EXPECT_FALSE(co_await runtime::timeout(0s, socket.receive()));
    co_return socket.local_address();
  }());
  EXPECT_TRUE(UdpSocket::bind(address));
}

}  // namespace
}  // namespace kelvaron::net
