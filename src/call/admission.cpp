#include "call/admission.h"

#include <algorithm>

#include "base/log.h"
#include "call/log_targets.h"

namespace kelvaron::call {

store::CallResult<RunningSlot> AdmissionGate::admit_call(std::string_view kind) {
  if (auto slot = try_reserve_slot()) return std::move(*slot);
  const uint64_t total = ++rejections_;
  LOG_WARN(controller_log, "max concurrent calls reached; rejecting", {"kind", kind}, {"active", active_calls()},
           {"max", limit_}, {"total_rejections", total});
  return fail(store::CallError::too_many_concurrent());
}

size_t effective_call_limit(size_t configured, size_t rtp_capacity) {
  if (configured == 0) {
    const size_t derived = std::max<size_t>(rtp_capacity, 1);
    LOG_INFO(controller_log, "max_concurrent_calls=0: borne de concurrence dérivée de la capacité RTP (CG-001)",
             {"rtp_capacity", rtp_capacity}, {"effective_max", derived});
    return derived;
  }
  if (rtp_capacity != 0 && configured > rtp_capacity) {
    LOG_WARN(controller_log,
             "max_concurrent_calls dépasse la capacité de ports RTP; les appels au-delà échoueront à allouer un port",
             {"configured", configured}, {"rtp_capacity", rtp_capacity});
  }
  LOG_INFO(controller_log, "max_concurrent_calls configuré", {"effective_max", configured});
  return configured;
}

}  // namespace kelvaron::call
