#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvaron::base {

/// Lower-case hexadecimal.
[[nodiscard]] std::string hex_encode(std::span<const uint8_t> bytes);

/// RFC 4648 §4 and §5.
enum class Base64Alphabet { Standard, UrlSafe };

/// Base64 with padding. Appending lets a message be built in one string.
void append_base64(std::string& text, std::span<const uint8_t> bytes,
                   Base64Alphabet alphabet = Base64Alphabet::Standard);
[[nodiscard]] std::string base64_encode(std::span<const uint8_t> bytes);

/// Reads the standard alphabet. Nothing for a foreign character, a blank, padding that is missing or misplaced, or
/// spare bits that are not zero.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

/// Writes every byte as %XX but ASCII letters, digits, "-._~" and the characters of `keep` (RFC 3986 §2.1).
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view keep = {});

/// A "%" without two hexadecimal digits stays as it is. The result may not be valid UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text);

/// Compares secrets in a time that does not depend on where they differ.
[[nodiscard]] bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace kelvaron::base
