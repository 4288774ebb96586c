#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaron::base {

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || is_ascii_alpha(c);
}
constexpr bool is_ascii_control(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

/// True for one or more ASCII digits and nothing else.
[[nodiscard]] bool is_all_digits(std::string_view text);

/// True when the text holds a C0 or C1 control character or DEL.
[[nodiscard]] bool has_control_character(std::string_view text);

/// True when the text holds a character that changes how the text is read or shown rather than what it says: a C0 or
/// C1 control, DEL, the line and paragraph separators U+2028 and U+2029, or a bidirectional mark, embedding, override
/// or isolate (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), which reorders what a log or a page shows. With
/// `line_breaks`, tab, line feed and carriage return pass, as prose has them. Every text from outside is held to this
/// one set, whichever way it comes in.
[[nodiscard]] bool has_hidden_control(std::string_view text, bool line_breaks = false);

/// True when the text holds a format character (is_format_character), such as a zero-width space or a byte order
/// mark: unseen, it makes a name, a host or an address differ from the one that it shows.
[[nodiscard]] bool has_format_character(std::string_view text);

/// True when the text is valid UTF-8 and holds neither a character of has_hidden_control nor a format character:
/// what escape_controls would leave as it is.
[[nodiscard]] bool is_plain_text(std::string_view text);

/// The text with each character of has_hidden_control and each format character written as an escape (`\n`,
/// `\u{1b}`, `\u{202e}`, `\u{feff}`), so that it stays on one line, reads in its own order and shows all it holds.
[[nodiscard]] std::string escape_controls(std::string_view text);

/// Remove Unicode white space.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);

/// The trimmed text, or nothing when it is absent or blank.
[[nodiscard]] std::optional<std::string> non_blank(std::optional<std::string_view> text);

/// Case is changed and ignored for ASCII letters only.
[[nodiscard]] std::string to_lower(std::string_view text);
[[nodiscard]] bool equals_ignore_case(std::string_view a, std::string_view b);
[[nodiscard]] bool starts_with_ignore_case(std::string_view text, std::string_view prefix);

/// The pieces between separators, empty ones included.
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, char separator);

/// What lies before and after the first separator; nothing when there is none.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text,
                                                                                      char separator);

/// The whole text as an integer in the range of T, with an optional sign; no blanks.
template <std::integral T>
[[nodiscard]] std::optional<T> parse_integer(std::string_view text, int radix = 10) {
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  T value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.begin(), end, value, radix);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

[[nodiscard]] inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

[[nodiscard]] inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// An environment variable; nothing when it is unset or not valid UTF-8.
[[nodiscard]] std::optional<std::string> environment_variable(const std::string& name);

}  // namespace kelvaron::base
