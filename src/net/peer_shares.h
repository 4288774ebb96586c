#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/guarded.h"
#include "net/address.h"

namespace kelvaron::net {

/// How much of a limited whole each peer address holds, so that one client never takes it all. A share may be taken on
/// one loop and given back on another.
class PeerShares {
  struct State {
    explicit State(size_t limit) : limit(limit) {}

    const size_t limit;
    base::Guarded<std::map<IpAddress, size_t>> held;
  };

 public:
  /// One part of an address's share, given back when destroyed.
  class Share {
   public:
    Share(Share&&) noexcept = default;
    Share& operator=(Share&&) = delete;
    ~Share() {
      if (!state_) return;
      const auto held = state_->held.lock();
      if (const auto entry = held->find(peer_); entry != held->end() && --entry->second == 0) held->erase(entry);
    }

   private:
    friend PeerShares;
    Share(std::shared_ptr<State> state, IpAddress peer) : state_(std::move(state)), peer_(peer) {}

    std::shared_ptr<State> state_;
    IpAddress peer_;
  };

  /// Each address may hold `limit` parts, at least one.
  explicit PeerShares(size_t limit) : state_(std::make_shared<State>(std::max<size_t>(limit, 1))) {}

  [[nodiscard]] std::optional<Share> try_take(const IpAddress& peer) const {
    const auto held = state_->held.lock();
    size_t& count = (*held)[peer];
    if (count >= state_->limit) return std::nullopt;
    ++count;
    return Share(state_, peer);
  }

  /// How many addresses the table remembers: those that hold a part now, and no other.
  [[nodiscard]] size_t addresses() const { return state_->held.lock()->size(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvaron::net
