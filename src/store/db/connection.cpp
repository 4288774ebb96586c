#include "store/db/connection.h"

#include <fcntl.h>
#include <sqlite3.h>

#include "base/file.h"
#include "base/utf8.h"

namespace kelvaron::store {
namespace {

SqliteError error_of(sqlite3* database) {
  return {sqlite3_errmsg(database), sqlite3_errcode(database) == SQLITE_CONSTRAINT};
}

// The file holds trunk passwords and download tokens. SQLite would create it readable by all, but gives the -wal and
// -shm files the mode of the main one. A file that exists keeps the mode that its operator gave it.
void create_private_file(const std::filesystem::path& path) {
  const bool is_plain_name = path != ":memory:" && !path.native().starts_with("file:");
  std::error_code ignored;
  if (!is_plain_name || std::filesystem::exists(path, ignored)) return;
  std::ignore = base::open_file(path, O_WRONLY | O_CREAT, 0600);  // What stops this stops SQLite, which says why.
}

}  // namespace

CallResult<> duplicate_on_conflict(const SqliteResult<>& inserted, const std::string& key) {
  if (!inserted && inserted.error().is_constraint) return fail(CallError::duplicate(key));
  return inserted;
}

void Statement::Reset::operator()(sqlite3_stmt* statement) const {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

SqliteResult<bool> Statement::step() {
  const int status = sqlite3_step(statement_.get());
  if (status != SQLITE_ROW && status != SQLITE_DONE) return fail(last_error());
  return status == SQLITE_ROW;
}

bool Statement::bind_at(int index, const std::string& text) {
  return sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
         SQLITE_OK;
}

bool Statement::bind_at(int index, int64_t number) {
  return sqlite3_bind_int64(statement_.get(), index, number) == SQLITE_OK;
}

bool Statement::bind_null_at(int index) {
  return sqlite3_bind_null(statement_.get(), index) == SQLITE_OK;
}

bool Statement::read_at(int column, std::string& text) {
  if (sqlite3_column_type(statement_.get(), column) != SQLITE_TEXT) return false;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
  if (bytes == nullptr) return false;
  text.assign(bytes, sqlite3_column_bytes(statement_.get(), column));
  return base::is_valid_utf8(text);
}

bool Statement::read_at(int column, int64_t& number) {
  if (sqlite3_column_type(statement_.get(), column) != SQLITE_INTEGER) return false;
  number = sqlite3_column_int64(statement_.get(), column);
  return true;
}

bool Statement::is_null_at(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

SqliteError Statement::last_error() const {
  return error_of(sqlite3_db_handle(statement_.get()));
}

SqliteError Statement::column_error(int column) const {
  const char* name = sqlite3_column_name(statement_.get(), column);
  return {fmt::format("invalid value in column {} ({})", column, name == nullptr ? "?" : name)};
}

void Connection::Close::operator()(sqlite3* database) const {
  sqlite3_close_v2(database);
}

void Connection::Close::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

SqliteResult<Connection> Connection::open(const std::filesystem::path& path) {
  if (path.native().contains('\0')) return fail(SqliteError{"database path contains a NUL byte"});
  create_private_file(path);
  constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* database = nullptr;
  const int status = sqlite3_open_v2(path.c_str(), &database, flags, nullptr);
  Connection connection(database);
  if (status != SQLITE_OK) return fail(error_of(database));
  TRY(connection.execute_batch("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;"));
  return connection;
}

SqliteResult<> Connection::execute_batch(const std::string& sql) {
  if (sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return {};
  return fail(error_of(database_.get()));
}

uint64_t Connection::changes() const {
  return sqlite3_changes64(database_.get());
}

int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(database_.get());
}

SqliteResult<Statement> Connection::prepare(std::string_view sql) {
  if (const auto kept = statements_.find(sql); kept != statements_.end()) return Statement(kept->second.get());
  std::string text(sql);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(database_.get(), text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK) {
    return fail(error_of(database_.get()));
  }
  statements_[std::move(text)].reset(statement);
  return Statement(statement);
}

}  // namespace kelvaron::store
