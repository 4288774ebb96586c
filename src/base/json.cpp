#include "base/json.h"

#include "base/json_reader.h"
#include "base/utf8.h"

namespace kelvaron::base {

std::string JsonError::to_string() const {
  return fmt::format("{} at line {} column {}", reason, line, column);
}

std::string JsonError::to_string_with_path() const {
  return path.empty() ? to_string() : fmt::format("{}: {}", path, to_string());
}

JsonResult<Json> parse_json(std::string_view text) {
  JsonReader reader(text);
  TRY_ASSIGN(Json value, reader.read_value());
  TRY(reader.finish());
  return value;
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  constexpr std::string_view special = "\"\\\b\f\n\r\t";
  constexpr std::string_view letters = "\"\\bfnrt";
  out += '"';
  while (!text.empty()) {
    const char32_t c = take_character(text).value_or(replacement_character);
    if (c >= 0x20 && c != '"' && c != '\\') {
      append_character(out, c);
    } else if (const size_t at = special.find(static_cast<char>(c)); at != std::string_view::npos) {
      out += {'\\', letters[at]};
    } else {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    }
  }
  out += '"';
}

}  // namespace kelvaron::base
