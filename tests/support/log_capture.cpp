#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace kelvaron::test {

LogCapture::LogCapture(base::LogFilter filter)
    : scope_({.filter = std::move(filter), .write = [this](const std::string& line) { *text_.lock() += line; }}) {}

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
