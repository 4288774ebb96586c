#pragma once

#include <vector>

#include "net/address.h"

namespace kelvaron::net {

/// The addresses that share a prefix.
struct IpNetwork {
  /// "192.0.2.0/24", "2001:db8::/32", or a single address. Bits beyond the prefix are ignored.
  static std::optional<IpNetwork> parse(std::string_view text);

  [[nodiscard]] bool contains(const IpAddress& address) const;

  IpAddress base;
  uint8_t prefix_length = 0;
};

/// Not routed on the Internet: loopback, link-local, and the ranges of RFC 1918, RFC 6598 and RFC 4193.
[[nodiscard]] bool is_private(const IpAddress& address);

/// The directed broadcast addresses of this machine's IPv4 interfaces, such as 192.168.1.255 on 192.168.1.0/24: a
/// datagram to one would reach the whole network, and the system refuses to send one. Asks the kernel each time.
[[nodiscard]] std::vector<IpAddress> read_interface_broadcasts();

/// The local address from which the system would send to `peer`; nothing without a route. Sends nothing.
[[nodiscard]] std::optional<IpAddress> source_address_toward(const IpAddress& peer);

/// That of the default route, else of any interface that is up, else loopback. IPv4 unless `prefer_v6`.
[[nodiscard]] IpAddress default_source_address(bool prefer_v6);

}  // namespace kelvaron::net
