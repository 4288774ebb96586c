#pragma once

#include <string>

#include "base/result.h"

namespace kelvaron::store {

/// The error of everything on the call side: storage, the controller and the API. Callers act on the kind alone.
class CallError {
 public:
  enum class Kind {
    NotFound,  ///< A call, an endpoint or a route.
    Duplicate,
    Validation,
    UnknownTrunk,
    Inactive,
    TooManyConcurrent,
    Conflict,
    Storage,  ///< The database, a journal or an internal channel failed.
    DbBusy,   ///< The database's job queue is full.
    ShuttingDown,
    NotReady,
  };

  static CallError not_found(std::string name) { return CallError(Kind::NotFound, std::move(name)); }
  static CallError duplicate(std::string name) { return CallError(Kind::Duplicate, std::move(name)); }
  static CallError validation(std::string reason) { return CallError(Kind::Validation, std::move(reason)); }
  static CallError unknown_trunk(std::string name) { return CallError(Kind::UnknownTrunk, std::move(name)); }
  static CallError inactive(std::string name) { return CallError(Kind::Inactive, std::move(name)); }
  static CallError too_many_concurrent() { return CallError(Kind::TooManyConcurrent); }
  static CallError conflict(std::string reason) { return CallError(Kind::Conflict, std::move(reason)); }
  static CallError storage(std::string cause) { return CallError(Kind::Storage, std::move(cause)); }
  static CallError db_busy() { return CallError(Kind::DbBusy); }
  static CallError shutting_down() { return CallError(Kind::ShuttingDown); }
  static CallError not_ready() { return CallError(Kind::NotReady); }
  static CallError from_io_error(const base::Error& error) { return storage(error.to_string()); }

  [[nodiscard]] Kind kind() const { return kind_; }

  /// What the error was made with; empty for the kinds that carry nothing.
  [[nodiscard]] const std::string& text() const { return text_; }

  /// "call not found: abc"
  [[nodiscard]] std::string to_string() const;

  /// `NotFound("abc")`
  [[nodiscard]] std::string debug_text() const;

  bool operator==(const CallError&) const = default;

 private:
  explicit CallError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T = void>
using CallResult = Result<T, CallError>;

}  // namespace kelvaron::store
