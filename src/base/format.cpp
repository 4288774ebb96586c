#include "base/format.h"

#include "base/text.h"

namespace kelvaron::base {

std::string quoted(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return '"' + escape_controls(escaped) + '"';
}

}  // namespace kelvaron::base
