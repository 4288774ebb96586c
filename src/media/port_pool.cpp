#include "media/port_pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <vector>

namespace kelvaron::media {
namespace {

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

  const core::PortRange range;
  std::vector<std::atomic<uint64_t>> free_bits;
  std::atomic<size_t> free_count = 0;
};

RtpPortPool::RtpPortPool(core::PortRange range) : state_(std::make_shared<State>(range)) {}

MediaResult<RtpPortLease> RtpPortPool::allocate() const {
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
  return static_cast<uint16_t>(pool_->range.first_even_port() + 2 * index_);
}

}  // namespace kelvaron::media
