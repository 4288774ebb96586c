#pragma once

#include <string>
#include <string_view>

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

 private:
  base::Guarded<std::string> text_;
  base::LogScope scope_;
};

}  // namespace kelvaron::test
