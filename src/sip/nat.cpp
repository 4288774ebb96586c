#include "sip/nat.h"

#include "base/log.h"
#include "net/network.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view log_target = "kelvaron_sip::nat";

}  // namespace

net::SocketAddress NatState::announced_addr(std::optional<net::IpAddress> peer) const {
  if (public_ip_ && !public_ip_->is_unspecified()) return {*public_ip_, local_.port};
  if (const auto learned = learned_.copy()) return *learned;
  return local_addr(peer);
}

void NatState::learn(const net::SocketAddress& observed, std::optional<net::IpAddress> peer) {
  if (public_ip_ || observed.ip.is_unspecified()) return;
  if (peer && net::is_private(observed.ip) && observed == local_addr(peer)) return;
  const auto learned = learned_.lock();
  if (*learned == observed) return;
  if (*learned && net::is_private(observed.ip) && !net::is_private((*learned)->ip)) return;
  *learned = observed;
  LOG_INFO(log_target, "NAT: public SIP address learned", {"address", observed});
}

net::SocketAddress NatState::local_addr(std::optional<net::IpAddress> peer) const {
  if (!local_.ip.is_unspecified()) return local_;
  const auto routed = peer ? net::source_address_toward(*peer) : std::nullopt;
  return {routed ? *routed : net::default_source_address(local_.ip.is_v6()), local_.port};
}

}  // namespace kelvaron::sip
