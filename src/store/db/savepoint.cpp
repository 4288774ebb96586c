#include "store/db/savepoint.h"

#include "base/log.h"

namespace kelvaron::store {

SqliteResult<SavepointGuard> SavepointGuard::begin(Connection& connection, std::string_view name) {
  TRY(connection.execute(fmt::format("SAVEPOINT {}", name)));
  return SavepointGuard(connection, name);
}

SavepointGuard::~SavepointGuard() {
  if (connection_ == nullptr) return;
  if (const auto undone = run("ROLLBACK TO"); !undone) {
    LOG_ERROR(db_log_target, fmt::format("Failed to rollback savepoint {} in drop: {}", name_, undone.error()));
  }
  if (const auto released = run("RELEASE"); !released) {
    LOG_ERROR(db_log_target, fmt::format("Failed to release savepoint {} in drop: {}", name_, released.error()));
  }
}

SqliteResult<> SavepointGuard::release() {
  TRY(run("RELEASE"));
  connection_ = nullptr;
  return {};
}

SqliteResult<> SavepointGuard::rollback() {
  TRY(run("ROLLBACK TO"));
  return release();
}

SqliteResult<> SavepointGuard::run(std::string_view verb) {
  return connection_->execute(fmt::format("{} SAVEPOINT {}", verb, name_));
}

}  // namespace kelvaron::store
