#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace kelvaron::base {

enum class LogLevel { Off, Error, Warn, Info, Debug, Trace };

/// Which events are written: a level for each target, the longest matching prefix deciding.
class LogFilter {
 public:
  explicit LogFilter(LogLevel level = LogLevel::Info) : fallback_(level) {}

  /// Reads "debug" or "warn,kelvaron_sip=debug". Nothing when the text names no directive or one is malformed.
  static std::optional<LogFilter> parse(std::string_view text);

  /// Sets the level of a target and of everything below it, replacing what was said of them.
  void pin(std::string_view target, LogLevel level);

  [[nodiscard]] LogLevel level_of(std::string_view target) const;
  [[nodiscard]] LogLevel most_verbose() const;

 private:
  struct Directive {
    std::string prefix;
    LogLevel level;
  };

  LogLevel fallback_;
  std::vector<Directive> directives_;
};

/// A named value of a log event. An absent optional is left out of the line; see also debug_text.
struct LogField {
  template <class T>
  LogField(std::string_view field_name, const T& field_value)
      : name(field_name), value(fmt::format("{}", field_value)) {}

  template <class T>
  LogField(std::string_view field_name, const std::optional<T>& field_value) : name(field_name) {
    if (field_value) value = fmt::format("{}", *field_value);
  }

  std::string_view name;
  std::optional<std::string> value;
};

struct LogOutput {
  LogFilter filter;
  bool colour = false;
  /// Takes each finished line, on the thread that logged it. Must not wait.
  std::function<void(std::string)> write;
};

/// Makes `output` the log of the process for as long as the scope lives; without one nothing is logged.
class LogScope {
 public:
  explicit LogScope(LogOutput output);
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;
  ~LogScope();
};

[[nodiscard]] bool log_enabled(LogLevel level, std::string_view target);
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields);

}  // namespace kelvaron::base

/// LOG_INFO(log_target, "call ended", {"call_id", id}, {"reason", reason});
/// The message and the fields are not evaluated when the level is filtered out.
#define LOG_AT(level, target, message, ...)                               \
  do {                                                                    \
    if (::kelvaron::base::log_enabled(level, target)) {                   \
      ::kelvaron::base::log_event(level, target, message, {__VA_ARGS__}); \
    }                                                                     \
  } while (false)
#define LOG_ERROR(...) LOG_AT(::kelvaron::base::LogLevel::Error, __VA_ARGS__)
#define LOG_WARN(...) LOG_AT(::kelvaron::base::LogLevel::Warn, __VA_ARGS__)
#define LOG_INFO(...) LOG_AT(::kelvaron::base::LogLevel::Info, __VA_ARGS__)
#define LOG_DEBUG(...) LOG_AT(::kelvaron::base::LogLevel::Debug, __VA_ARGS__)
#define LOG_TRACE(...) LOG_AT(::kelvaron::base::LogLevel::Trace, __VA_ARGS__)
