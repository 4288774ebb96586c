#include "core/config_document.h"

#include "base/text.h"
#include "base/utf8.h"

namespace kelvaron::core {
namespace {

constexpr size_t npos = std::string_view::npos;

// toml++ echoes the source, which may be a password: after ", saw ", or else between single quotes. The echo may
// itself hold quotes, and loses its closing one when the description outgrows the parser's buffer.
std::string redact_source(std::string_view description) {
  constexpr size_t surely_whole = 256;
  const size_t saw = description.find(", saw ");
  const size_t open = description.find('\'');
  if (saw != npos && description.substr(0, open).contains("expected ")) {
    return fmt::format("{}, saw '***'", description.substr(0, saw));
  }
  if (open == npos) return std::string(description);
  const size_t close = description.rfind('\'');
  const bool closed = close != open && description.size() < surely_whole;
  return fmt::format("{}'***'{}", description.substr(0, open), closed ? description.substr(close + 1) : "");
}

// The byte range of the character at a position that toml++ counts in lines and characters, from 1.
std::string span_of(std::string_view text, toml::source_position position) {
  std::string_view rest = text;
  if (rest.starts_with("\ufeff")) base::take_character(rest);
  for (size_t line = 1; line < position.line && rest.contains('\n'); ++line) rest.remove_prefix(rest.find('\n') + 1);
  rest.remove_prefix(base::truncate_characters(rest, position.column - 1).size());
  const size_t start = text.size() - rest.size();
  return fmt::format("{}..{}", start, start + base::truncate_characters(rest, 1).size());
}

ConfigResult<std::string> interpolate_env(std::string_view text) {
  std::string result;
  for (;;) {
    const size_t open = text.find("${");
    const size_t close = text.find('}', open);
    if (close == npos) return result.append(text);
    const std::string name(text.substr(open + 2, close - open - 2));
    const auto value = name.contains('\0') ? std::nullopt : base::environment_variable(name);
    if (!value) return fail(ConfigError::missing_env_var(name));
    result.append(text.substr(0, open)).append(*value);
    text.remove_prefix(close + 1);
  }
}

}  // namespace

ConfigResult<toml::table> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    const std::string message = redact_quoted(redact_source(error.description()));
    const toml::source_position position = error.source().begin;
    return fail(position ? ConfigError::parse(message, span_of(text, position)) : ConfigError::parse(message));
  }
}

ConfigResult<> interpolate_values(toml::node& node) {
  if (auto* text = node.as_string()) {
    TRY_ASSIGN(text->get(), interpolate_env(text->get()));
  } else if (auto* array = node.as_array()) {
    for (toml::node& element : *array) TRY(interpolate_values(element));
  } else if (auto* table = node.as_table()) {
    for (auto&& [key, value] : *table) TRY(interpolate_values(value));
  }
  return {};
}

std::string redact_quoted(std::string_view message) {
  std::string shown;
  bool hidden = false;
  for (const char c : message) {
    if (c == '"') {
      shown += hidden ? "\"" : "\"***";
      hidden = !hidden;
    } else if (!hidden) {
      shown += c;
    }
  }
  return shown;
}

}  // namespace kelvaron::core
