#pragma once

#include <cstdint>
#include <memory>

#include "base/time.h"
#include "media/media_error.h"
#include "net/udp_socket.h"

namespace kelvaron::media {

class RtpPortLease;
struct BoundRtpPort;

/// The port pairs of the RTP range. Copies share the pool; any thread may use it, and none waits for another but
/// while a pair that another program holds is set aside or taken back.
class RtpPortPool {
 public:
  /// How long a pair whose RTP port another program holds stays out of the pool before it is tried again.
  static constexpr Duration busy_retry = std::chrono::seconds(10);
  /// A pair that stays taken is warned of at most once in this time.
  static constexpr Duration busy_warning_interval = std::chrono::minutes(1);

  explicit RtpPortPool(core::PortRange range);

  /// The lowest free pair.
  [[nodiscard]] MediaResult<RtpPortLease> allocate() const;

  /// The lowest free pair whose RTP port this process can hold on `ip`, with the socket that holds it. A pair whose
  /// port another program has bound is skipped, warned of, counted and kept out of the pool for `busy_retry`. Any
  /// other failure to bind fails the allocation and leaves the pool as it was.
  [[nodiscard]] MediaResult<BoundRtpPort> allocate_bound(const net::IpAddress& ip) const;

  /// Neither leased pairs nor those set aside as taken by another program.
  [[nodiscard]] size_t free_count() const;
  [[nodiscard]] size_t total_pairs() const;

 private:
  friend RtpPortLease;
  struct State;

  std::shared_ptr<State> state_;
};

/// An even port for RTP and the odd one above it, kept for RTCP. They go back to the pool when the lease is destroyed.
class RtpPortLease {
 public:
  RtpPortLease(RtpPortLease&&) noexcept = default;
  RtpPortLease& operator=(RtpPortLease other) noexcept;
  ~RtpPortLease();

  [[nodiscard]] uint16_t rtp_port() const;
  [[nodiscard]] uint16_t rtcp_port() const { return rtp_port() + 1; }

 private:
  friend RtpPortPool;

  RtpPortLease(std::shared_ptr<RtpPortPool::State> pool, size_t index) : pool_(std::move(pool)), index_(index) {}

  std::shared_ptr<RtpPortPool::State> pool_;
  size_t index_;
};

/// A leased pair with its RTP port already bound.
struct BoundRtpPort {
  RtpPortLease lease;
  net::UdpSocket socket;
};

}  // namespace kelvaron::media
