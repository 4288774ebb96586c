#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/call_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvaron::store {

inline constexpr std::string_view db_log_target = "kelvaron_call::db";

struct SqliteError {
  std::string message;
  bool is_constraint = false;

  [[nodiscard]] const std::string& to_string() const { return message; }

  /// Wherever a CallError is due, this is a storage error with SQLite's own message.
  operator CallError() const { return CallError::storage(message); }
};

template <class T = void>
using SqliteResult = Result<T, SqliteError>;

/// The outcome of an INSERT whose only constraint that can fail is the primary key `key`.
[[nodiscard]] CallResult<> duplicate_on_conflict(const SqliteResult<>& inserted, const std::string& key);

/// One use of a prepared statement, which is reset when the use ends.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}

  /// Binds ?1 to ?N. Texts are not copied: they must outlive this use.
  template <class... Values>
  SqliteResult<> bind(const Values&... values) {
    [[maybe_unused]] int index = 0;
    if ((bind_at(++index, values) && ...)) return {};
    return fail(last_error());
  }

  /// True when there is a row to read.
  SqliteResult<bool> step();

  /// Reads the columns in order, strictly by type: SQLite would let a text stand in an INTEGER column.
  template <class... Values>
  SqliteResult<> read(Values&... values) {
    int column = -1;
    if ((read_at(++column, values) && ...)) return {};
    return fail(column_error(column));
  }

 private:
  struct Reset {
    void operator()(sqlite3_stmt* statement) const;
  };

  bool bind_at(int index, const std::string& text);
  bool bind_at(int index, int64_t number);
  bool bind_null_at(int index);
  template <class T>
  bool bind_at(int index, const std::optional<T>& value) {
    return value ? bind_at(index, *value) : bind_null_at(index);
  }

  bool read_at(int column, std::string& text);
  bool read_at(int column, int64_t& number);
  [[nodiscard]] bool is_null_at(int column) const;
  template <std::unsigned_integral T>
  bool read_at(int column, T& value) {
    int64_t number = 0;
    if (!read_at(column, number)) return false;
    value = static_cast<T>(number);
    return true;
  }
  template <class T>
  bool read_at(int column, std::optional<T>& value) {
    return is_null_at(column) || read_at(column, value.emplace());
  }

  [[nodiscard]] SqliteError last_error() const;
  [[nodiscard]] SqliteError column_error(int column) const;

  std::unique_ptr<sqlite3_stmt, Reset> statement_;
};

/// The database connection, used by one thread at a time. It keeps every statement that it has prepared, so the SQL
/// given to it is fixed text and values go in as parameters.
class Connection {
 public:
  /// Opens or creates the file, in WAL mode with foreign keys enforced.
  static SqliteResult<Connection> open(const std::filesystem::path& path);

  /// Runs several statements, which are not kept.
  SqliteResult<> execute_batch(const std::string& sql);

  template <class... Values>
  SqliteResult<> execute(std::string_view sql, const Values&... values) {
    TRY_ASSIGN(Statement statement, prepare(sql));
    TRY(statement.bind(values...));
    TRY(statement.step());
    return {};
  }

  /// Takes the parameters as a tuple, as made by std::tie.
  template <class Tuple>
  SqliteResult<> execute_with(std::string_view sql, const Tuple& values) {
    return std::apply([&](const auto&... each) { return execute(sql, each...); }, values);
  }

  /// The first column of the first row.
  template <class... Values>
  SqliteResult<int64_t> query_integer(std::string_view sql, const Values&... values) {
    TRY_ASSIGN(Statement statement, prepare(sql));
    TRY(statement.bind(values...));
    TRY(statement.step());
    int64_t number = 0;
    TRY(statement.read(number));
    return number;
  }

  /// `columns` ties the members of a row in the order of the SELECT. One unreadable row fails the whole query.
  template <class Row, class Columns, class... Values>
  SqliteResult<std::vector<Row>> query_rows(std::string_view sql, Columns columns, const Values&... values) {
    TRY_ASSIGN(Statement statement, prepare(sql));
    TRY(statement.bind(values...));
    for (std::vector<Row> rows;;) {
      TRY_ASSIGN(const bool found, statement.step());
      if (!found) return rows;
      TRY(std::apply([&](auto&... members) { return statement.read(members...); }, columns(rows.emplace_back())));
    }
  }

  /// The same one row at a time, for tables too large to hold: `take` gets each row and may fail the query.
  template <class Row, class Columns, class Take, class... Values>
  SqliteResult<> for_each_row(std::string_view sql, Columns columns, Take take, const Values&... values) {
    TRY_ASSIGN(Statement statement, prepare(sql));
    TRY(statement.bind(values...));
    for (Row row;;) {
      TRY_ASSIGN(const bool found, statement.step());
      if (!found) return {};
      TRY(std::apply([&](auto&... members) { return statement.read(members...); }, columns(row)));
      TRY(take(row));
    }
  }

  /// The rows changed by the last INSERT, UPDATE or DELETE.
  [[nodiscard]] uint64_t changes() const;
  [[nodiscard]] int64_t last_insert_rowid() const;

 private:
  struct Close {
    void operator()(sqlite3* database) const;
    void operator()(sqlite3_stmt* statement) const;
  };

  explicit Connection(sqlite3* database) : database_(database) {}
  SqliteResult<Statement> prepare(std::string_view sql);

  std::unique_ptr<sqlite3, Close> database_;
  std::map<std::string, std::unique_ptr<sqlite3_stmt, Close>, std::less<>> statements_;
};

}  // namespace kelvaron::store
