#include "runtime/cancellation.h"

#include "runtime/prune.h"

namespace kelvaron::runtime {

CancellationToken CancellationToken::child() const {
  CancellationToken token;
  token.state_->parent = state_;
  const std::lock_guard lock(state_->mutex);
  if (is_cancelled()) {
    token.state_->fired.set();
  } else {
    append_pruning(state_->children, std::weak_ptr(token.state_), [](const auto& entry) { return entry.expired(); });
  }
  return token;
}

void CancellationToken::State::cancel() {
  fired.set();
  std::vector<std::weak_ptr<State>> pending;
  {
    const std::lock_guard lock(mutex);
    pending.swap(children);
  }
  for (const auto& entry : pending) {
    if (const auto child = entry.lock()) child->cancel();
  }
}

}  // namespace kelvaron::runtime
