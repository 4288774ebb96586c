#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace kelvaron::test {

LogCapture::LogCapture(base::LogFilter filter)
    : scope_({.filter = std::move(filter), .write = [this](const std::string& line) { write(line); }}) {}

void LogCapture::on_line(std::string part, std::function<void()> action) {
  hooks_.lock()->push_back({std::move(part), std::move(action)});
}

void LogCapture::write(const std::string& line) {
  std::vector<std::function<void()>> due;
  {
    const auto hooks = hooks_.lock();
    for (auto hook = hooks->begin(); hook != hooks->end();) {
      if (!line.contains(hook->part)) {
        ++hook;
        continue;
      }
      due.push_back(std::move(hook->action));
      hook = hooks->erase(hook);
    }
  }
  for (const auto& action : due) action();
  *text_.lock() += line;
}

LogCapture::~LogCapture() {
  if (testing::Test::HasFailure()) fmt::print("The log of this test:\n{}", text());
}

size_t LogCapture::count(std::string_view part) const {
  const auto text = text_.lock();
  size_t found = 0;
  for (size_t at = text->find(part); at != std::string::npos; at = text->find(part, at + part.size())) ++found;
  return found;
}

}  // namespace kelvaron::test
