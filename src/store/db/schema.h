#pragma once

#include <span>

#include "store/db/connection.h"

namespace kelvaron::store {

/// The SQL that takes a database from version N to N + 1 is at index N. A step that has shipped never changes.
[[nodiscard]] std::span<const char* const> migration_steps();

/// Runs the missing steps in one transaction. A database of a later version is used as it is.
[[nodiscard]] SqliteResult<> migrate(Connection& connection);

}  // namespace kelvaron::store
