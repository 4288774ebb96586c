#include "legs/rtp_lease_guard.h"

namespace kelvaron::legs {

Task<sip::SipResult<RtpLeaseGuard>> RtpLeaseGuard::acquire(sip::SipEngine engine) {
  constexpr auto failure = sip::SipError::Kind::PortAllocation;
  auto bound = engine.rtp_ports().allocate_bound(engine.config().bind_ip);
  if (!bound) co_return fail(sip::SipError(failure, bound.error().to_string()));
  auto opening = co_await engine.config().firewall.open(bound->lease.rtp_port());
  if (!opening) co_return fail(sip::SipError(failure, opening.error().to_string()));
  co_return RtpLeaseGuard(std::move(*bound), std::move(*opening));
}

std::optional<net::UdpSocket> RtpLeaseGuard::take_socket() {
  if (socket_) socket_->discard_queued();
  return std::exchange(socket_, std::nullopt);
}

RtpLeaseGuard::~RtpLeaseGuard() {
  if (lease_ && opening_) opening_->handle.close(opening_->port, opening_->generation);
}

}  // namespace kelvaron::legs
