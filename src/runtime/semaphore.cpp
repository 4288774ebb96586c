#include "runtime/semaphore.h"

namespace kelvaron::runtime {

Semaphore::Permit::~Permit() {
  if (!state_) return;
  ++state_->available;
  state_->released.wake_all();
}

std::optional<Semaphore::Permit> Semaphore::take(const std::shared_ptr<State>& state) {
  for (size_t available = state->available; available > 0;) {
    if (state->available.compare_exchange_weak(available, available - 1)) return Permit(state);
  }
  return std::nullopt;
}

}  // namespace kelvaron::runtime
