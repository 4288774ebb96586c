#include "media/port_pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <map>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "core/call_stats.h"
#include "runtime/clock.h"

namespace kelvaron::media {
namespace {

constexpr std::string_view log_target = "kelvaron_media::ports";

constexpr size_t pairs_per_word = 64;

constexpr uint64_t bit_of(size_t index) {
  return uint64_t{1} << index % pairs_per_word;
}

}  // namespace

struct RtpPortPool::State {
  explicit State(core::PortRange ports)
      : range(ports), free_bits((ports.pair_count() + pairs_per_word - 1) / pairs_per_word) {
    for (size_t index = 0; index < range.pair_count(); ++index) release(index);
  }

  // The count rises before the bit and falls after it, so it never passes below zero.
  void release(size_t index) {
    ++free_count;
    free_bits[index / pairs_per_word] |= bit_of(index);
  }

  [[nodiscard]] uint16_t rtp_port(size_t index) const {
    return static_cast<uint16_t>(range.first_even_port() + 2 * index);
  }

  /// Keeps a leased pair out of the pool for a while. True when it is to be warned of.
  bool set_aside(size_t index, Instant now) {
    const std::scoped_lock lock(busy_mutex);
    Busy& pair = busy[index];
    pair.out_until = base::saturating_add(now, busy_retry);
    next_return = std::min(next_return.load(), *pair.out_until);
    if (pair.warned_at && now - *pair.warned_at < busy_warning_interval) return false;
    pair.warned_at = now;
    return true;
  }

  /// Puts back the pairs whose time out of the pool is over, so that the lowest-first search tries them again.
  void return_due(Instant now) {
    if (now < next_return.load()) return;
    const std::scoped_lock lock(busy_mutex);
    Instant next = Instant::max();
    for (auto entry = busy.begin(); entry != busy.end();) {
      auto& [index, pair] = *entry;
      if (pair.out_until && *pair.out_until <= now) {
        pair.out_until.reset();
        release(index);
      }
      if (pair.out_until) next = std::min(next, *pair.out_until);
      const bool forgotten = !pair.out_until && (!pair.warned_at || now - *pair.warned_at >= busy_warning_interval);
      entry = forgotten ? busy.erase(entry) : std::next(entry);
    }
    next_return = next;
  }

  /// A pair that another program was found to hold. It stays here a minute after its last warning, so that a port
  /// taken for long is not warned of at every retry.
  struct Busy {
    std::optional<Instant> out_until;  ///< Absent once it is back in the pool.
    std::optional<Instant> warned_at;
  };

  const core::PortRange range;
  std::vector<std::atomic<uint64_t>> free_bits;
  std::atomic<size_t> free_count = 0;
  std::atomic<Instant> next_return = Instant::max();  // Read without the lock, so that allocations seldom take it.
  std::mutex busy_mutex;
  std::map<size_t, Busy> busy;  // By index.
};

RtpPortPool::RtpPortPool(core::PortRange range) : state_(std::make_shared<State>(range)) {}

MediaResult<RtpPortLease> RtpPortPool::allocate() const {
  state_->return_due(runtime::now());
  for (size_t word = 0; word < state_->free_bits.size(); ++word) {
    for (uint64_t bits = state_->free_bits[word]; bits != 0;) {
      const size_t index = word * pairs_per_word + std::countr_zero(bits);
      if (state_->free_bits[word].compare_exchange_weak(bits, bits & ~bit_of(index))) {
        --state_->free_count;
        return RtpPortLease(state_, index);
      }
    }
  }
  return fail(MediaError::ports_exhausted(state_->range));
}

// The socket is bound here and kept until the media starts, rather than bound when the media starts: a port is put in
// an offer or an answer only once this process holds it, and nothing can take it between the SDP and the media. The
// RTCP port above it is left unbound, as nothing here sends or reads RTCP.
MediaResult<BoundRtpPort> RtpPortPool::allocate_bound(const net::IpAddress& ip) const {
  for (;;) {
    TRY_ASSIGN(RtpPortLease lease, allocate());
    const net::SocketAddress local{ip, lease.rtp_port()};
    auto socket = net::UdpSocket::bind_or_errno(local);
    if (socket) return BoundRtpPort{std::move(lease), std::move(*socket)};
    if (socket.error() != EADDRINUSE) return fail(MediaError::bind(local, base::os_error(socket.error())));

    core::CallStats::global().rtp_port_bind_failures.add();
    if (state_->set_aside(lease.index_, runtime::now())) {
      LOG_WARN(log_target, "RTP port held by another program; skipping its pair for now", {"port", local.port},
               {"error", base::os_error_text(socket.error())});
    }
    lease.pool_.reset();  // Out of the pool until set_aside's time is over.
  }
}

size_t RtpPortPool::free_count() const {
  return state_->free_count;
}

size_t RtpPortPool::total_pairs() const {
  return state_->range.pair_count();
}

RtpPortLease& RtpPortLease::operator=(RtpPortLease other) noexcept {
  pool_.swap(other.pool_);
  std::swap(index_, other.index_);
  return *this;
}

RtpPortLease::~RtpPortLease() {
  if (pool_) pool_->release(index_);
}

uint16_t RtpPortLease::rtp_port() const {
  return pool_->rtp_port(index_);
}

}  // namespace kelvaron::media
