#pragma once

#include "call/controller_inner.h"

namespace kelvaron::call {

/// Takes queued calls as they fall due, claims each and starts its task.
///
/// Every task is spawned behind a gate that opens once the registry of running tasks points at it. So a hang-up or the
/// shutdown reaches a call at any stage, and a task that could not be registered has done nothing.
Task<> worker_loop(SharedController controller);

}  // namespace kelvaron::call
