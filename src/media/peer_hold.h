#pragma once

#include <atomic>
#include <memory>

namespace kelvaron::media {

/// Whether the peer's latest offer or answer asks us to send it nothing: a stream marked sendonly or inactive, or the
/// older hold by the address 0.0.0.0 (RFC 3264 §5.1 and §8.4). The signalling sets it, the send loop reads it at every
/// tick. Copies share the value; any thread may use it.
class PeerHold {
 public:
  void set(bool held) const { held_->store(held, std::memory_order_relaxed); }
  [[nodiscard]] bool is_held() const { return held_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kelvaron::media
