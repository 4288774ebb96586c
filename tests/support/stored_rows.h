#pragma once

#include <vector>

#include "store/db/db.h"
#include "store/db/row_columns.h"

// Every row of the calls and attempts tables, for tests to look at what the database holds. The daemon itself never
// reads the whole tables.

namespace kelvaron::test {

/// Oldest first.
inline store::Db::Reply<std::vector<store::CallRow>> all_calls(const store::Db& db) {
  return db.call<std::vector<store::CallRow>>([](store::Connection& sql) {
    return sql.query_rows<store::CallRow>(store::select_calls + "ORDER BY created_at ASC", store::call_columns);
  });
}

/// By attempt number alone.
inline store::Db::Reply<std::vector<store::AttemptRow>> all_attempts(const store::Db& db) {
  return db.call<std::vector<store::AttemptRow>>([](store::Connection& sql) {
    return sql.query_rows<store::AttemptRow>(store::select_attempts + "ORDER BY attempt_number ASC",
                                             store::attempt_columns);
  });
}

}  // namespace kelvaron::test
