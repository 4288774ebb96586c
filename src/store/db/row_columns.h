#pragma once

#include <string>
#include <tuple>

#include "store/rows.h"

// How the rows of the calls and attempts tables are read: the members that a query binds, and the columns it selects
// for them, in the same order.

namespace kelvaron::store {

inline auto call_columns(CallRow& row) {
  return std::tie(row.call_id, row.direction, row.trunk, row.destination, row.caller_id, row.agent_id, row.status,
                  row.callback_url, row.recording, row.payload, row.next_attempt_at, row.created_at, row.updated_at);
}

inline auto attempt_columns(AttemptRow& row) {
  return std::tie(row.id, row.call_id, row.attempt_number, row.started_at, row.ended_at, row.result,
                  row.duration_seconds, row.sip_final_code);
}

inline const std::string select_calls =
    "SELECT call_id, direction, trunk, destination, caller_id, agent_id, status, callback_url, recording, payload, "
    "next_attempt_at, created_at, updated_at FROM calls ";
inline const std::string select_attempts =
    "SELECT id, call_id, attempt_number, started_at, ended_at, result, duration_seconds, sip_final_code FROM attempts ";

}  // namespace kelvaron::store
