#pragma once

#include <optional>
#include <utility>

namespace kelvaron::base {

/// Runs an action when the scope is left on any path, the abort of its task included. The action must not wait.
template <class Action>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(Action action) : action_(std::move(action)) {}
  ScopeGuard(ScopeGuard&& other) noexcept : action_(std::move(other.action_)) { other.dismiss(); }
  ~ScopeGuard() {
    if (action_) (*action_)();
  }

  void dismiss() { action_.reset(); }

 private:
  std::optional<Action> action_;
};

}  // namespace kelvaron::base
