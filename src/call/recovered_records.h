#pragma once

#include <optional>

#include "call/call_projection.h"
#include "store/finalization.h"
#include "store/outbox/outbox_state.h"

// The journal records that reconciliation writes for calls whose own was never written, from the best source left.

namespace kelvaron::call {

/// The callback carries the call's real CDR. Nothing when its payload does not hold one.
[[nodiscard]] std::optional<store::FinalizationEnvelope> record_from_callback(const CallEntry& call,
                                                                              const store::CallbackState& callback);

/// For a call that is final in the database. A cancel writes this same record when it happens.
[[nodiscard]] store::FinalizationEnvelope record_from_database(const CallEntry& call);

/// For a call that was still going on when the previous run ended.
[[nodiscard]] store::FinalizationEnvelope record_of_interruption(CallEntry call, const std::string& now);

}  // namespace kelvaron::call
