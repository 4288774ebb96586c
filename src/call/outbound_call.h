#pragma once

#include "call/controller_inner.h"

namespace kelvaron::call {

/// A call that has left the queue.
struct ClaimedCall {
  store::CallRow row;
  store::AttemptRow attempt;
  NominalResources resources;
  HangupToken hangup;
};

/// Carries the call's one attempt from dialling to its final record. Whatever fails, the call ends up finalized.
Task<> run_outbound_call(SharedController controller, ClaimedCall call);

}  // namespace kelvaron::call
