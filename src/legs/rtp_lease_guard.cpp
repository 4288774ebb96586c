#include "legs/rtp_lease_guard.h"

namespace kelvaron::legs {

Task<sip::SipResult<RtpLeaseGuard>> RtpLeaseGuard::acquire(sip::SipEngine engine) {
  constexpr auto failure = sip::SipError::Kind::PortAllocation;
  auto lease = engine.rtp_ports().allocate();
  if (!lease) co_return fail(sip::SipError(failure, lease.error().to_string()));
  auto opening = co_await engine.config().firewall.open(lease->rtp_port());
  if (!opening) co_return fail(sip::SipError(failure, opening.error().to_string()));
  co_return RtpLeaseGuard(std::move(*lease), std::move(*opening));
}

RtpLeaseGuard::~RtpLeaseGuard() {
  if (lease_ && opening_) opening_->handle.close(opening_->port, opening_->generation);
}

}  // namespace kelvaron::legs
