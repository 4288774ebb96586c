#pragma once

#include "base/guarded.h"
#include "net/address.h"

namespace kelvaron::sip {

/// The address at which peers reach our SIP socket. Thread-safe.
class NatState {
 public:
  NatState(net::SocketAddress local, std::optional<net::IpAddress> public_ip) : local_(local), public_ip_(public_ip) {}

  [[nodiscard]] const std::optional<net::IpAddress>& public_ip() const { return public_ip_; }

  /// The configured public address, else the learned one, else the local one. A wildcard is never announced: in its
  /// place stands the address of the interface that leads to `peer`, or without a peer that of the default route.
  [[nodiscard]] net::SocketAddress announced_addr(std::optional<net::IpAddress> peer = std::nullopt) const;

  /// Notes how a STUN server or a registrar at `peer` saw us. What a peer on our side of the NAT sees does not count.
  void learn(const net::SocketAddress& observed, std::optional<net::IpAddress> peer = std::nullopt);

 private:
  [[nodiscard]] net::SocketAddress local_addr(std::optional<net::IpAddress> peer) const;

  net::SocketAddress local_;
  std::optional<net::IpAddress> public_ip_;
  base::Guarded<std::optional<net::SocketAddress>> learned_;
};

}  // namespace kelvaron::sip
