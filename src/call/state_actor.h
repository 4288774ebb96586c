#pragma once

#include "call/actor.h"
#include "call/call_projection.h"

namespace kelvaron::call {

using StateActorHandle = ActorHandle<CallProjection>;

/// Covers a call's entry in the registry of running tasks, so that a task that ends in any way leaves none behind for
/// the shutdown to wait on.
class RunningCleanupGuard {
 public:
  RunningCleanupGuard(std::string call_id, StateActorHandle state_actor)
      : call_id_(std::move(call_id)), state_actor_(std::move(state_actor)) {}
  RunningCleanupGuard(RunningCleanupGuard&& other) noexcept
      : call_id_(std::move(other.call_id_)), state_actor_(std::exchange(other.state_actor_, std::nullopt)) {}
  ~RunningCleanupGuard();

  /// Releases the entry and waits for that. The guard stays armed if it fails.
  Task<CallResult<>> release();

 private:
  std::string call_id_;
  std::optional<StateActorHandle> state_actor_;
};

}  // namespace kelvaron::call
