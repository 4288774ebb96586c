#include "sip/stack/header.h"

#include <algorithm>

#include "base/text.h"

namespace kelvaron::sip {
namespace {

std::string unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string plain;
  for (size_t i = 1; i + 1 < value.size(); ++i) plain += value[value[i] == '\\' ? ++i : i];
  return plain;
}

}  // namespace

bool is_token(std::string_view text) {
  const auto allowed = [](char c) { return base::is_ascii_alnum(c) || std::string_view("-.!%*_+`'~").contains(c); };
  return !text.empty() && std::ranges::all_of(text, allowed);
}

Result<> check_headers(const Headers& headers) {
  for (const Header& header : headers) {
    if (!is_token(header.name) || base::has_control_character(header.value)) {
      return fail(base::Error(fmt::format("forbidden character in header {}", base::quoted(header.name))));
    }
  }
  return {};
}

std::vector<std::string_view> split_list(std::string_view value, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  const auto cut = [&](size_t end) {
    const std::string_view piece = base::trim(value.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(piece);
    start = end + 1;
  };
  char closing = '\0';
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (closing == '"' && c == '\\') {
      ++i;
    } else if (closing != '\0') {
      if (c == closing) closing = '\0';
    } else if (c == '"' || c == '<') {
      closing = c == '<' ? '>' : c;
    } else if (c == separator) {
      cut(i);
    }
  }
  cut(value.size());
  return pieces;
}

std::optional<std::string> find_parameter(const std::vector<std::string_view>& pieces, std::string_view name) {
  for (const std::string_view piece : pieces) {
    const auto pair = base::split_once(piece, '=');
    if (pair && base::equals_ignore_case(base::trim(pair->first), name)) return unquote(base::trim(pair->second));
  }
  return std::nullopt;
}

}  // namespace kelvaron::sip
