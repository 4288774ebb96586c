#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvaron::base {

inline constexpr char32_t replacement_character = 0xfffd;

/// Removes the first character from a text that is not empty and returns it. For a malformed sequence it removes
/// the bytes that began like a character (at least one) and returns nothing.
std::optional<char32_t> take_character(std::string_view& text);

void append_character(std::string& text, char32_t character);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

/// True for a format character (general category Cf): the soft hyphen, the zero-width space and joiners, the word
/// joiner, the byte order mark, the bidirectional marks and controls, the tags and the rest. Such a character shapes
/// how a text is shown and is itself unseen.
[[nodiscard]] bool is_format_character(char32_t character);

/// The bytes with each malformed sequence replaced by U+FFFD. Text from outside goes through this where it enters.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

/// True for a decimal digit of any script (Unicode general category Nd, as of Unicode 15.0), ASCII 0 to 9 among them.
[[nodiscard]] bool is_decimal_digit(char32_t character);

/// The longest start of the text within the limit that does not end inside a character.
[[nodiscard]] std::string_view truncate_bytes(std::string_view text, size_t max_bytes);
[[nodiscard]] std::string_view truncate_characters(std::string_view text, size_t max_characters);

}  // namespace kelvaron::base
