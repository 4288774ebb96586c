#pragma once

#include "call/controller_inner.h"
#include "runtime/select.h"

namespace kelvaron::call {

/// The wait of every periodic task. Source: true for a tick, false once it is to stop.
inline auto stop_or_tick(const runtime::CancellationToken& stop, runtime::Interval& interval) {
  return runtime::transform(runtime::select_in_order(stop.cancelled(), interval),
                            [](const auto& event) { return std::holds_alternative<runtime::Tick>(event); });
}

/// Keeps `db_healthy`, for the readiness check.
Task<> db_health_probe_loop(SharedController controller);

/// Deletes finished calls that are older than the database retention, at once and then daily.
Task<> retention_purge_loop(SharedController controller);

}  // namespace kelvaron::call
