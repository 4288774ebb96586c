#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"

namespace kelvaron::base {

/// Reads a JSON text one value at a time, straight into the caller's fields. A document tree could not report a
/// repeated member or where in the text a type is wrong. Most code uses it through base/json_record.h.
///
/// After an error the reader is spent.
class JsonReader {
 public:
  enum class Token { Null, Boolean, Number, String, Array, Object };

  /// A whole number that fits 64 bits is an integer; anything else is floating point.
  using Number = std::variant<uint64_t, int64_t, double>;

  explicit JsonReader(std::string_view text) : text_(text) {}

  /// The kind of the next value, which stays unread.
  JsonResult<Token> peek();

  /// Reads the next value if it is null, and says whether it was.
  JsonResult<bool> take_null();

  /// `expected` completes the text of a type error: "invalid type: null, expected a string".
  JsonResult<bool> read_boolean();
  JsonResult<Number> read_number(std::string_view expected);
  JsonResult<std::string> read_string(std::string_view expected = "a string");
  JsonResult<Json> read_value();

  /// Passes over a value of any depth, checking its syntax only.
  JsonResult<> skip_value();

  /// After enter_object, next_member gives each name in turn, the caller reading its value, and nothing at the end.
  JsonResult<> enter_object(std::string_view expected);
  JsonResult<std::optional<std::string>> next_member();

  /// After enter_array, next_element is true before each element and false at the end.
  JsonResult<> enter_array(std::string_view expected);
  JsonResult<bool> next_element();

  /// Requires that only white space is left.
  JsonResult<> finish();

  [[nodiscard]] JsonError syntax_error(std::string reason) const;
  [[nodiscard]] JsonError data_error(std::string reason) const;

  /// Describes the next value as one of the wrong type.
  [[nodiscard]] JsonError type_error(std::string_view expected);

 private:
  std::optional<char> next_character();
  JsonResult<> require(Token token, std::string_view expected);
  JsonResult<> enter(Token token, std::string_view expected);
  JsonResult<bool> next_item(char closer);
  JsonResult<> take_word(std::string_view word);
  JsonResult<> take_member_name(std::string* name);
  JsonResult<std::string_view> scan_number();
  JsonResult<> scan_string(std::string* decoded);
  JsonResult<> scan_escape(std::string* decoded);
  JsonResult<char32_t> scan_code_unit();
  JsonResult<> skip_scalar(Token token);
  JsonResult<Json> read_array();
  JsonResult<Json> read_object();

  std::string_view text_;
  size_t position_ = 0;
  size_t depth_ = 0;
  bool at_first_item_ = false;  // Just after "[" or "{", where no comma is due.
};

/// Records that an error lies inside the given member or element.
[[nodiscard]] JsonError inside_member(std::string_view name, JsonError error);
[[nodiscard]] JsonError inside_element(size_t index, JsonError error);

}  // namespace kelvaron::base
