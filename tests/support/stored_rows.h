#pragma once

#include <string_view>
#include <vector>

#include "store/db/db.h"

// Every row of the calls and attempts tables, for tests to look at what the database holds. The daemon itself never
// reads the whole tables.

namespace kelvaron::test {

/// Oldest first.
inline store::Db::Reply<std::vector<store::CallRow>> all_calls(const store::Db& db) {
  return db.call<std::vector<store::CallRow>>([](store::Connection& sql) {
    return sql.query_rows<store::CallRow>(
        "SELECT call_id, direction, trunk, destination, caller_id, agent_id, status, callback_url, recording, payload, "
        "next_attempt_at, created_at, updated_at FROM calls ORDER BY created_at ASC",
        [](store::CallRow& row) {
          return std::tie(row.call_id, row.direction, row.trunk, row.destination, row.caller_id, row.agent_id,
                          row.status, row.callback_url, row.recording, row.payload, row.next_attempt_at, row.created_at,
                          row.updated_at);
        });
  });
}

/// By attempt number alone.
inline store::Db::Reply<std::vector<store::AttemptRow>> all_attempts(const store::Db& db) {
  return db.call<std::vector<store::AttemptRow>>([](store::Connection& sql) {
    return sql.query_rows<store::AttemptRow>(
        "SELECT id, call_id, attempt_number, started_at, ended_at, result, duration_seconds, sip_final_code "
        "FROM attempts ORDER BY attempt_number ASC",
        [](store::AttemptRow& row) {
          return std::tie(row.id, row.call_id, row.attempt_number, row.started_at, row.ended_at, row.result,
                          row.duration_seconds, row.sip_final_code);
        });
  });
}

}  // namespace kelvaron::test
