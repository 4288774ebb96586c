#pragma once

#include "call/controller_inner.h"

namespace kelvaron::call {

/// Brings the database, the CDR journal and the callback outbox into agreement after whatever ended the previous run,
/// hands the queued calls to the projection, and makes the controller ready. A failure is logged and not retried: the
/// daemon stays up, and not ready. Every step can be repeated, so a crash half-way costs nothing.
Task<> reconcile_and_become_ready(SharedController controller);

}  // namespace kelvaron::call
