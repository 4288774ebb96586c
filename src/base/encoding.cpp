#include "base/encoding.h"

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/text.h"

namespace kelvaron::base {

std::string hex_encode(std::span<const uint8_t> bytes) {
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

namespace {

constexpr std::string_view standard_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/// Two standard digits for each 12 bits, as they lie in memory: two look-ups for three bytes.
const std::array<uint16_t, 4096> digit_pairs = [] {
  std::array<uint16_t, 4096> pairs{};
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::array<char, 2> pair{standard_digits[i >> 6], standard_digits[i & 0x3f]};
    std::memcpy(&pairs[i], pair.data(), sizeof pairs[i]);
  }
  return pairs;
}();

}  // namespace

// Audio travels in base64 inside every message to and from the AI services, so this runs for each frame.
void append_base64(std::string& text, std::span<const uint8_t> bytes, Base64Alphabet alphabet) {
  const std::string_view digits = alphabet == Base64Alphabet::Standard ? standard_digits : url_safe_digits;
  const size_t start = text.size();
  text.resize(start + (bytes.size() + 2) / 3 * 4);
  char* out = text.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, out += 4) {
    const uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    if (alphabet == Base64Alphabet::Standard) {
      std::memcpy(out, &digit_pairs[group >> 12], 2);
      std::memcpy(out + 2, &digit_pairs[group & 0xfff], 2);
    } else {
      out[0] = digits[group >> 18];
      out[1] = digits[group >> 12 & 0x3f];
      out[2] = digits[group >> 6 & 0x3f];
      out[3] = digits[group & 0x3f];
    }
  }
  if (const size_t left = bytes.size() - i; left > 0) {
    const uint32_t group = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
    out[0] = digits[group >> 18];
    out[1] = digits[group >> 12 & 0x3f];
    out[2] = left == 2 ? digits[group >> 6 & 0x3f] : '=';
    out[3] = '=';
  }
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string text;
  append_base64(text, bytes);
  return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::string();
  // OpenSSL skips blanks at both ends, takes "=" anywhere and counts padding as output.
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (text.size() % 4 != 0 || text.substr(0, text.size() - padding).contains('=')) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<uint8_t*>(bytes.data()), as_bytes(text).data(), static_cast<int>(text.size()));
  if (written != static_cast<int>(bytes.size())) return std::nullopt;
  if (bytes.find_first_not_of('\0', bytes.size() - padding) != std::string::npos) return std::nullopt;
  bytes.resize(bytes.size() - padding);
  return bytes;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string encoded;
  for (const char c : text) {
    if (is_ascii_alnum(c) || std::string_view("-._~").contains(c) || keep.contains(c)) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", static_cast<uint8_t>(c));
    }
  }
  return encoded;
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size() && text[i + 1] != '+';
    if (const auto byte = escape ? parse_integer<uint8_t>(text.substr(i + 1, 2), 16) : std::nullopt) {
      decoded += static_cast<char>(*byte);
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelvaron::base
