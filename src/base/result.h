#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"

namespace kelvaron::base {

/// A failure that is only ever reported, never told apart: a text and the texts of its causes.
/// A component whose callers act on the kind of failure has an error type of its own.
class Error {
 public:
  explicit Error(std::string text) : chain_{std::move(text)} {}

  /// This error as the cause of a new one.
  [[nodiscard]] Error context(std::string text) const;

  /// The outermost text.
  [[nodiscard]] const std::string& to_string() const { return chain_.front(); }

  /// The outermost text and all its causes, as shown to the operator when the process fails.
  [[nodiscard]] std::string report() const;

 private:
  std::vector<std::string> chain_;  // Outermost first; never empty.
};

template <class T = void, class E = Error>
using Result = std::expected<T, E>;

/// The failed form of any Result: `return fail(SipError{...});`.
template <class E>
[[nodiscard]] auto fail(E&& error) {
  return std::unexpected<std::remove_cvref_t<E>>(std::forward<E>(error));
}

/// Wraps any printable error in a text that says what was being done. An error type that has causes of its own
/// gives them as `chain()`.
template <class E>
[[nodiscard]] Error with_context(std::string text, const E& cause) {
  if constexpr (std::is_same_v<E, Error>) {
    return cause.context(std::move(text));
  } else if constexpr (requires { cause.chain(); }) {
    return cause.chain().context(std::move(text));
  } else {
    return Error(fmt::format("{}", cause)).context(std::move(text));
  }
}

/// The same for the error of a Result; a value passes through.
template <class T, class E>
[[nodiscard]] Result<T> with_context(std::string text, Result<T, E> result) {
  if (!result) return fail(with_context(std::move(text), result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

/// An errno value as text: "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int code = errno);

[[nodiscard]] inline Error os_error(int code = errno) {
  return Error(os_error_text(code));
}

}  // namespace kelvaron::base

namespace kelvaron {
using base::fail;
using base::Result;
}  // namespace kelvaron

#define KELVARON_JOIN_EXPANDED(a, b) a##b
#define KELVARON_JOIN(a, b) KELVARON_JOIN_EXPANDED(a, b)
#define KELVARON_TRY(leave, ...)                              \
  do {                                                        \
    if (auto tried = (__VA_ARGS__); !tried) {                 \
      leave ::kelvaron::base::fail(std::move(tried).error()); \
    }                                                         \
  } while (false)
#define KELVARON_TRY_ASSIGN(leave, tried, target, ...)                \
  auto tried = (__VA_ARGS__);                                         \
  if (!tried) leave ::kelvaron::base::fail(std::move(tried).error()); \
  target = *std::move(tried)

/// Hand a Result's error to the caller: `TRY(write(x));`, `TRY_ASSIGN(auto row, read());`.
/// The CO_ forms are for coroutines.
#define TRY(...) KELVARON_TRY(return, __VA_ARGS__)
#define CO_TRY(...) KELVARON_TRY(co_return, __VA_ARGS__)
#define TRY_ASSIGN(target, ...) KELVARON_TRY_ASSIGN(return, KELVARON_JOIN(tried_, __LINE__), target, __VA_ARGS__)
#define CO_TRY_ASSIGN(target, ...) KELVARON_TRY_ASSIGN(co_return, KELVARON_JOIN(tried_, __LINE__), target, __VA_ARGS__)
