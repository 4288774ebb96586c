#pragma once

#include <atomic>
#include <memory>

#include "runtime/clock.h"

namespace kelvaron::media {

/// When the caller last heard the agent. An AI service sends speech far ahead of time, so only the media session can
/// tell when the line fell silent. Copies share the value; any thread may read it.
class PlayoutClock {
 public:
  /// To the millisecond. The clock's creation, while nothing has been played.
  [[nodiscard]] Instant last_playout() const {
    return base_ + std::chrono::milliseconds(elapsed_ms_->load(std::memory_order_relaxed));
  }

  void mark_playout(Instant when) const {
    elapsed_ms_->store(base::whole_millis(when - base_), std::memory_order_relaxed);
  }

 private:
  Instant base_ = runtime::now();
  std::shared_ptr<std::atomic<uint64_t>> elapsed_ms_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace kelvaron::media
