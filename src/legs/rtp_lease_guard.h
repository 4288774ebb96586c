#pragma once

#include "firewall/handle.h"
#include "media/port_pool.h"
#include "sip/engine.h"

namespace kelvaron::legs {

/// A leg's RTP port pair and its opening in the firewall. The opening is closed before the pair is given back, so the
/// next call on that port cannot be shut out.
class RtpLeaseGuard {
 public:
  /// Whether it fails or is abandoned, nothing stays taken.
  static Task<sip::SipResult<RtpLeaseGuard>> acquire(sip::SipEngine engine);

  RtpLeaseGuard(RtpLeaseGuard&&) noexcept = default;
  ~RtpLeaseGuard();

  [[nodiscard]] uint16_t rtp_port() const { return lease_->rtp_port(); }

  /// For the media session, whose socket can outlive the leg by a moment.
  [[nodiscard]] const std::shared_ptr<const media::RtpPortLease>& lease() const { return lease_; }

 private:
  RtpLeaseGuard(media::RtpPortLease lease, std::optional<firewall::FirewallLease> opening)
      : lease_(std::make_shared<const media::RtpPortLease>(std::move(lease))), opening_(std::move(opening)) {}

  std::shared_ptr<const media::RtpPortLease> lease_;  // Null once moved from.
  std::optional<firewall::FirewallLease> opening_;    // Absent when the firewall is disabled.
};

}  // namespace kelvaron::legs
