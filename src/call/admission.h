#pragma once

#include <atomic>
#include <string_view>

#include "runtime/semaphore.h"
#include "store/call_error.h"

namespace kelvaron::call {

/// A call's place under the concurrency limit, held from its admission, queued or not, to its end.
using RunningSlot = runtime::Semaphore::Permit;

/// Refuses a call over the limit at once: it never makes one wait.
class AdmissionGate {
 public:
  explicit AdmissionGate(size_t limit) : limit_(limit), slots_(limit) {}

  /// Counts and logs a refusal. `kind` is the call's direction.
  store::CallResult<RunningSlot> admit_call(std::string_view kind);
  [[nodiscard]] std::optional<RunningSlot> try_reserve_slot() const { return slots_.try_acquire(); }

  [[nodiscard]] size_t active_calls() const { return limit_ - slots_.available(); }
  [[nodiscard]] uint64_t rejections() const { return rejections_; }

 private:
  size_t limit_;
  runtime::Semaphore slots_;
  std::atomic<uint64_t> rejections_ = 0;
};

/// The limit in force, never 0: the configured one, or without one as many calls as there are RTP port pairs.
[[nodiscard]] size_t effective_call_limit(size_t configured, size_t rtp_capacity);

}  // namespace kelvaron::call
