#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/log.h"

namespace kelvaron::test {

/// Collects the log of the process while it lives, and prints it when the test has failed.
class LogCapture {
 public:
  explicit LogCapture(base::LogFilter filter = base::LogFilter(base::LogLevel::Debug));
  ~LogCapture();

  [[nodiscard]] std::string text() const { return text_.copy(); }
  [[nodiscard]] bool contains(std::string_view part) const { return text_.lock()->contains(part); }
  [[nodiscard]] size_t count(std::string_view part) const;

  /// Runs `action` once, on the thread that logs it, as the first line that holds `part` is written: for a test that
  /// must act at that very moment of the work, such as letting the clock jump, or holding a thread of its own (never
  /// a loop's) until the test lets it go. The action must not log.
  void on_line(std::string part, std::function<void()> action);

 private:
  struct Hook {
    std::string part;
    std::function<void()> action;
  };

  void write(const std::string& line);

  base::Guarded<std::string> text_;
  base::Guarded<std::vector<Hook>> hooks_;
  base::LogScope scope_;
};

}  // namespace kelvaron::test
