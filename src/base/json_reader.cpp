#include "base/json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/utf8.h"

namespace kelvaron::base {
namespace {

bool ends_plain_run(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// Whether any of the eight bytes of `word` ends a run of plain characters: a test of eight at once, for long texts.
bool word_ends_plain_run(uint64_t word) {
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t high_bits = ones * 0x80;
  const auto below = [](uint64_t bytes, uint64_t limit) { return (bytes - ones * limit) & ~bytes & high_bits; };
  return (below(word ^ (ones * '"'), 1) | below(word ^ (ones * '\\'), 1) | below(word, 0x20)) != 0;
}

constexpr size_t max_depth = 128;

JsonError prefix_path(const std::string& step, JsonError error) {
  const bool needs_dot = !error.path.empty() && !error.path.starts_with('[');
  error.path = step + (needs_dot ? "." : "") + error.path;
  return error;
}

}  // namespace

JsonError inside_member(std::string_view name, JsonError error) {
  return prefix_path(std::string(name), std::move(error));
}

JsonError inside_element(size_t index, JsonError error) {
  return prefix_path(fmt::format("[{}]", index), std::move(error));
}

JsonError JsonReader::syntax_error(std::string reason) const {
  const std::string_view read = text_.substr(0, position_);
  const size_t line_start = read.rfind('\n') + 1;  // npos wraps to 0.
  return {.kind = JsonError::Kind::Syntax,
          .reason = std::move(reason),
          .line = 1 + static_cast<size_t>(std::ranges::count(read, '\n')),
          .column = read.size() - line_start};
}

JsonError JsonReader::data_error(std::string reason) const {
  JsonError error = syntax_error(std::move(reason));
  error.kind = JsonError::Kind::Data;
  return error;
}

// The value itself is not quoted: it may be a secret sent in the wrong place, and errors are logged.
JsonError JsonReader::type_error(std::string_view expected) {
  constexpr std::array<std::string_view, 6> names{"null", "boolean", "number", "string", "sequence", "map"};
  const auto token = peek();
  if (!token) return token.error();
  if (*token != Token::Array && *token != Token::Object) {
    if (auto skipped = skip_scalar(*token); !skipped) return skipped.error();
  }
  return data_error(fmt::format("invalid type: {}, expected {}", names[static_cast<size_t>(*token)], expected));
}

std::optional<char> JsonReader::next_character() {
  position_ = std::min(text_.find_first_not_of(" \t\n\r", position_), text_.size());
  if (position_ == text_.size()) return std::nullopt;
  return text_[position_];
}

JsonResult<JsonReader::Token> JsonReader::peek() {
  const auto c = next_character();
  if (!c) return fail(syntax_error("EOF while parsing a value"));
  if (*c == 'n') return Token::Null;
  if (*c == 't' || *c == 'f') return Token::Boolean;
  if (*c == '-' || is_ascii_digit(*c)) return Token::Number;
  if (*c == '"') return Token::String;
  if (*c == '[') return Token::Array;
  if (*c == '{') return Token::Object;
  ++position_;
  return fail(syntax_error("expected value"));
}

JsonResult<> JsonReader::require(Token token, std::string_view expected) {
  TRY_ASSIGN(const Token found, peek());
  if (found != token) return fail(type_error(expected));
  return {};
}

JsonResult<> JsonReader::take_word(std::string_view word) {
  if (!text_.substr(position_).starts_with(word)) return fail(syntax_error("expected ident"));
  position_ += word.size();
  return {};
}

JsonResult<bool> JsonReader::take_null() {
  if (next_character() != 'n') return false;
  TRY(take_word("null"));
  return true;
}

JsonResult<bool> JsonReader::read_boolean() {
  TRY(require(Token::Boolean, "a boolean"));
  const bool value = text_[position_] == 't';
  TRY(take_word(value ? "true" : "false"));
  return value;
}

JsonResult<std::string_view> JsonReader::scan_number() {
  const size_t start = position_;
  const auto take_one_of = [this](std::string_view characters) {
    const bool found = position_ < text_.size() && characters.contains(text_[position_]);
    position_ += found ? 1 : 0;
    return found;
  };
  const auto take_digits = [&] {
    const size_t before = position_;
    while (take_one_of("0123456789")) {
    }
    return position_ > before;
  };

  take_one_of("-");
  bool valid = take_one_of("0") ? !take_digits() : take_digits();
  if (valid && take_one_of(".")) valid = take_digits();
  if (valid && take_one_of("eE")) {
    take_one_of("+-");
    valid = take_digits();
  }
  if (!valid) return fail(syntax_error("invalid number"));
  return text_.substr(start, position_ - start);
}

JsonResult<JsonReader::Number> JsonReader::read_number(std::string_view expected) {
  TRY(require(Token::Number, expected));
  TRY_ASSIGN(const std::string_view digits, scan_number());
  if (const auto whole = parse_integer<uint64_t>(digits)) return *whole;
  if (const auto whole = parse_integer<int64_t>(digits)) return *whole;
  const double value = std::strtod(std::string(digits).c_str(), nullptr);
  if (std::isinf(value)) return fail(syntax_error("number out of range"));
  return value;
}

JsonResult<char32_t> JsonReader::scan_code_unit() {
  const std::string_view digits = text_.substr(position_, 4);
  const auto unit = parse_integer<uint16_t>(digits, 16);
  position_ += digits.size();
  if (digits.size() < 4 || digits.starts_with('+') || !unit) return fail(syntax_error("invalid escape"));
  return *unit;
}

JsonResult<> JsonReader::scan_escape(std::string* decoded) {
  constexpr std::string_view letters = "\"\\/bfnrt";
  constexpr std::string_view meanings = "\"\\/\b\f\n\r\t";
  if (position_ == text_.size()) return fail(syntax_error("EOF while parsing a string"));
  const char letter = text_[position_++];
  if (letter != 'u') {
    const size_t at = letters.find(letter);
    if (at == std::string_view::npos) return fail(syntax_error("invalid escape"));
    if (decoded != nullptr) *decoded += meanings[at];
    return {};
  }

  TRY_ASSIGN(char32_t character, scan_code_unit());
  if (decoded == nullptr) return {};
  if (character >= 0xd800 && character <= 0xdfff) {
    const bool pair_follows = character < 0xdc00 && take_word("\\u");
    const char32_t low = pair_follows ? scan_code_unit().value_or(0) : 0;
    if (low < 0xdc00 || low > 0xdfff) return fail(syntax_error("lone surrogate in hex escape"));
    character = 0x10000 + ((character - 0xd800) << 10) + (low - 0xdc00);
  }
  append_character(*decoded, character);
  return {};
}

// Without `decoded` the string is only scanned, and its bytes need not be UTF-8.
JsonResult<> JsonReader::scan_string(std::string* decoded) {
  ++position_;
  for (;;) {
    // Most of a string is plain characters, taken as one run.
    size_t end = position_;
    for (uint64_t word = 0; end + sizeof(word) <= text_.size(); end += sizeof(word)) {
      std::memcpy(&word, text_.data() + end, sizeof(word));
      if (word_ends_plain_run(word)) break;
    }
    while (end < text_.size() && !ends_plain_run(text_[end])) ++end;
    if (decoded != nullptr) decoded->append(text_, position_, end - position_);
    position_ = end;
    if (position_ == text_.size()) return fail(syntax_error("EOF while parsing a string"));
    const char c = text_[position_++];
    if (c == '"') break;
    if (c != '\\') return fail(syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
    TRY(scan_escape(decoded));
  }
  if (decoded != nullptr && !is_valid_utf8(*decoded)) return fail(syntax_error("invalid unicode code point"));
  return {};
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  TRY(require(Token::String, expected));
  std::string decoded;
  TRY(scan_string(&decoded));
  return decoded;
}

JsonResult<> JsonReader::enter(Token token, std::string_view expected) {
  TRY(require(token, expected));
  ++position_;
  if (++depth_ >= max_depth) return fail(syntax_error("recursion limit exceeded"));
  at_first_item_ = true;
  return {};
}

JsonResult<> JsonReader::enter_object(std::string_view expected) {
  return enter(Token::Object, expected);
}

JsonResult<> JsonReader::enter_array(std::string_view expected) {
  return enter(Token::Array, expected);
}

JsonResult<bool> JsonReader::next_item(char closer) {
  const bool first = std::exchange(at_first_item_, false);
  const auto c = next_character();
  if (!c) return fail(syntax_error(closer == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
  if (*c != closer && first) return true;
  ++position_;
  if (*c == closer) {
    --depth_;
    return false;
  }
  if (*c != ',') return fail(syntax_error(fmt::format("expected `,` or `{}`", closer)));
  if (next_character() == closer) return fail(syntax_error("trailing comma"));
  return true;
}

JsonResult<> JsonReader::take_member_name(std::string* name) {
  if (next_character() != '"') return fail(syntax_error("key must be a string"));
  TRY(scan_string(name));
  if (next_character() != ':') return fail(syntax_error("expected `:`"));
  ++position_;
  return {};
}

JsonResult<std::optional<std::string>> JsonReader::next_member() {
  TRY_ASSIGN(const bool more, next_item('}'));
  if (!more) return std::nullopt;
  std::string name;
  TRY(take_member_name(&name));
  return name;
}

JsonResult<bool> JsonReader::next_element() {
  return next_item(']');
}

JsonResult<> JsonReader::skip_scalar(Token token) {
  if (token == Token::String) return scan_string(nullptr);
  if (token == Token::Null) return take_word("null");
  if (token == Token::Boolean) return take_word(text_[position_] == 't' ? "true" : "false");
  TRY(scan_number());
  return {};
}

JsonResult<> JsonReader::skip_value() {
  std::string closers;  // One per open container: the depth costs heap, not stack.
  do {
    TRY_ASSIGN(const Token token, peek());
    if (token == Token::Array || token == Token::Object) {
      closers += token == Token::Array ? ']' : '}';
      ++position_;
      ++depth_;
      at_first_item_ = true;
    } else {
      TRY(skip_scalar(token));
    }
    while (!closers.empty()) {
      TRY_ASSIGN(const bool more, next_item(closers.back()));
      if (more) break;
      closers.pop_back();
    }
    if (closers.ends_with('}')) TRY(take_member_name(nullptr));
  } while (!closers.empty());
  return {};
}

JsonResult<Json> JsonReader::read_array() {
  TRY(enter_array("a sequence"));
  Json array = Json::array();
  for (;;) {
    TRY_ASSIGN(const bool more, next_element());
    if (!more) return array;
    TRY_ASSIGN(Json element, read_value());
    array.push_back(std::move(element));
  }
}

JsonResult<Json> JsonReader::read_object() {
  TRY(enter_object("a map"));
  Json object = Json::object();
  for (;;) {
    TRY_ASSIGN(const auto name, next_member());
    if (!name) return object;
    TRY_ASSIGN(object[*name], read_value());
  }
}

JsonResult<Json> JsonReader::read_value() {
  TRY_ASSIGN(const Token token, peek());
  switch (token) {
    case Token::Null:
      TRY(take_null());
      return Json();
    case Token::Boolean: {
      TRY_ASSIGN(const bool value, read_boolean());
      return Json(value);
    }
    case Token::Number: {
      TRY_ASSIGN(const Number number, read_number("a number"));
      return std::visit([](auto value) { return Json(value); }, number);
    }
    case Token::String: {
      TRY_ASSIGN(std::string value, read_string());
      return Json(std::move(value));
    }
    case Token::Array:
      return read_array();
    case Token::Object:
      return read_object();
  }
  std::unreachable();
}

JsonResult<> JsonReader::finish() {
  if (!next_character()) return {};
  ++position_;
  return fail(syntax_error("trailing characters"));
}

}  // namespace kelvaron::base
