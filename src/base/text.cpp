#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/utf8.h"

namespace kelvaron::base {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Besides the controls: the Arabic letter mark and the left-to-right and right-to-left marks, the line and paragraph
// separators, and the bidirectional embeddings, overrides and isolates. Each reorders or breaks what a log or a page
// shows without being seen itself.
bool is_hidden_control(char32_t c) {
  return is_control(c) || c == 0x061c || c == 0x200e || c == 0x200f || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// What a log line shows escaped.
bool is_unseen(char32_t c) {
  return is_hidden_control(c) || is_format_character(c);
}

template <class Predicate>
bool holds_any(std::string_view text, Predicate predicate) {
  while (!text.empty()) {
    if (predicate(take_character(text).value_or(replacement_character))) return true;
  }
  return false;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

}  // namespace

bool is_all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_ascii_digit);
}

bool has_control_character(std::string_view text) {
  return holds_any(text, is_control);
}

bool has_hidden_control(std::string_view text, bool line_breaks) {
  return holds_any(text, [line_breaks](char32_t c) {
    return is_hidden_control(c) && !(line_breaks && (c == '\t' || c == '\n' || c == '\r'));
  });
}

bool has_format_character(std::string_view text) {
  return holds_any(text, is_format_character);
}

bool is_plain_text(std::string_view text) {
  return is_valid_utf8(text) && !holds_any(text, is_unseen);
}

std::string escape_controls(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  while (!text.empty()) {
    const char32_t c = take_character(text).value_or(replacement_character);
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (is_unseen(c)) {
      escaped += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      append_character(escaped, c);
    }
  }
  return escaped;
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

std::string_view trim_start(std::string_view text) {
  for (std::string_view rest = text; !rest.empty(); text = rest) {
    if (!is_white_space(take_character(rest).value_or(replacement_character))) break;
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    const std::string_view head = truncate_bytes(text, text.size() - 1);
    if (!trim_start(text.substr(head.size())).empty()) break;
    text = head;
  }
  return text;
}

std::optional<std::string> non_blank(std::optional<std::string_view> text) {
  const std::string_view trimmed = trim(text.value_or(""));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string to_lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), lower);
  return result;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lower, lower);
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (const auto halves = split_once(text, separator)) {
    pieces.push_back(halves->first);
    text = halves->second;
  }
  pieces.push_back(text);
  return pieces;
}

std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text, char separator) {
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* const value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace kelvaron::base
