#pragma once

#include "firewall/handle.h"
#include "media/port_pool.h"
#include "sip/engine.h"

namespace kelvaron::legs {

/// A leg's RTP port pair, the socket that holds its RTP port from the start, and its opening in the firewall. The
/// opening is closed before the pair is given back, so the next call on that port cannot be shut out.
class RtpLeaseGuard {
 public:
  /// Whether it fails or is abandoned, nothing stays taken.
  static Task<sip::SipResult<RtpLeaseGuard>> acquire(sip::SipEngine engine);

  RtpLeaseGuard(RtpLeaseGuard&&) noexcept = default;
  ~RtpLeaseGuard();

  [[nodiscard]] uint16_t rtp_port() const { return lease_->rtp_port(); }

  /// For the media session, whose socket can outlive the leg by a moment.
  [[nodiscard]] const std::shared_ptr<const media::RtpPortLease>& lease() const { return lease_; }

  /// The bound RTP socket until the media takes it, for a STUN probe from the port itself.
  [[nodiscard]] net::UdpSocket& rtp_socket() { return socket_.value(); }

  /// The bound RTP socket, once, for the media session. What reached it before, such as early media while the call
  /// rang, is dropped: the session starts with the call's own audio.
  [[nodiscard]] std::optional<net::UdpSocket> take_socket();

 private:
  RtpLeaseGuard(media::BoundRtpPort bound, std::optional<firewall::FirewallLease> opening)
      : lease_(std::make_shared<const media::RtpPortLease>(std::move(bound.lease))),
        opening_(std::move(opening)),
        socket_(std::move(bound.socket)) {}

  std::shared_ptr<const media::RtpPortLease> lease_;  // Null once moved from.
  std::optional<firewall::FirewallLease> opening_;    // Absent when the firewall is disabled.
  std::optional<net::UdpSocket> socket_;              // Closed before the pair goes back. Absent once taken.
};

}  // namespace kelvaron::legs
