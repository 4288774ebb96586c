#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kelvaron::media {

/// What the rest of a call may ask of its running media. Copies share the state, which outlives the session; any
/// thread may use it.
class MediaControl {
 public:
  /// Barge-in: at the next tick the agent audio that has been handed over is cut, leaving a short faded tail.
  void flush_playout() const { state_->flush_requested = true; }
  /// Bridging: at the next tick the caller's audio that has come and not been heard yet is dropped.
  void flush_heard() const { state_->heard_flush_requested = true; }

  [[nodiscard]] uint64_t rtp_packets_received() const { return state_->packets_received; }
  [[nodiscard]] uint64_t rtp_packets_sent() const { return state_->packets_sent; }

 private:
  friend class MediaStream;

  struct State {
    std::atomic<bool> flush_requested = false;
    std::atomic<bool> heard_flush_requested = false;
    std::atomic<uint64_t> packets_received = 0;
    std::atomic<uint64_t> packets_sent = 0;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelvaron::media
