#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvaron::base {

/// A free JSON value. Its objects keep their members sorted by name.
using Json = nlohmann::json;

struct JsonError {
  enum class Kind {
    Syntax,  ///< The text is not JSON.
    Data,    ///< The text is JSON so far, but not of the expected shape.
  };

  Kind kind;
  std::string reason;
  std::string path;  ///< The member being read, as in "tools[0].name"; empty at the top.
  size_t line;
  size_t column;

  /// "missing field `name` at line 1 column 2"
  [[nodiscard]] std::string to_string() const;
  /// The same behind the member's path, when there is one: "tools[0]: missing field ...".
  [[nodiscard]] std::string to_string_with_path() const;
};

template <class T = void>
using JsonResult = Result<T, JsonError>;

/// Reads a free value. Nesting is capped, because copying and writing a Json recurse.
[[nodiscard]] JsonResult<Json> parse_json(std::string_view text);

/// Compact text. Bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string dump_json(const Json& value);

/// Appends a quoted string, escaping only what JSON requires. Bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kelvaron::base

namespace kelvaron {
using base::Json;
}  // namespace kelvaron
