#pragma once

#include <string_view>
#include <utility>

#include "store/db/connection.h"

namespace kelvaron::store {

/// A savepoint that is rolled back and released unless one of the two has succeeded by the guard's end.
class SavepointGuard {
 public:
  /// `name` is a literal.
  static SqliteResult<SavepointGuard> begin(Connection& connection, std::string_view name);

  SavepointGuard(SavepointGuard&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), name_(other.name_) {}
  ~SavepointGuard();

  SqliteResult<> release();
  SqliteResult<> rollback();

 private:
  SavepointGuard(Connection& connection, std::string_view name) : connection_(&connection), name_(name) {}
  SqliteResult<> run(std::string_view verb);

  Connection* connection_;  // Null once finished.
  std::string_view name_;
};

/// Makes the statements of `work` one change, whether or not the job is part of a group commit.
template <class Work>
std::invoke_result_t<Work&> in_savepoint(Connection& connection, Work work) {
  TRY_ASSIGN(SavepointGuard savepoint, SavepointGuard::begin(connection, "kelvaron_sp"));
  auto result = work();
  if (result) {
    TRY(savepoint.release());
  } else if (const auto undone = savepoint.rollback(); !undone) {
    return fail(CallError::storage(fmt::format("savepoint rollback failed: {}", undone.error())));
  }
  return result;
}

}  // namespace kelvaron::store
