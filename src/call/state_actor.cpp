#include "call/state_actor.h"

#include "call/log_targets.h"

namespace kelvaron::call {

RunningCleanupGuard::~RunningCleanupGuard() {
  if (!state_actor_) return;
  const auto release = [call_id = call_id_](CallProjection& calls) { std::ignore = calls.release_running(call_id); };
  if (!state_actor_->post(release)) {
    LOG_WARN(controller_log, "RunningCleanupGuard drop try_release_running failed", {"call_id", call_id_},
             {"error", "try_send failed: state actor channel full or closed"});
  }
}

Task<CallResult<>> RunningCleanupGuard::release() {
  CO_TRY(co_await state_actor_->request(&CallProjection::release_running, call_id_));
  state_actor_.reset();
  co_return {};
}

}  // namespace kelvaron::call
