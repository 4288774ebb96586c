#pragma once

#include <cstdint>
#include <memory>

#include "media/media_error.h"

namespace kelvaron::media {

class RtpPortLease;

/// The port pairs of the RTP range. Copies share the pool; any thread may use it, and none waits for another.
class RtpPortPool {
 public:
  explicit RtpPortPool(core::PortRange range);

  /// The lowest free pair.
  [[nodiscard]] MediaResult<RtpPortLease> allocate() const;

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

}  // namespace kelvaron::media
