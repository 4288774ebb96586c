#include "base/encoding.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/text.h"

namespace kelvaron::base {

std::string hex_encode(std::span<const uint8_t> bytes) {
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

void append_base64(std::string& text, std::span<const uint8_t> bytes, Base64Alphabet alphabet) {
  const size_t start = text.size();
  text.resize(start + (bytes.size() + 2) / 3 * 4);
  // The closing NUL that OpenSSL writes lands on the string's own.
  EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data() + start), bytes.data(), static_cast<int>(bytes.size()));
  if (alphabet == Base64Alphabet::Standard) return;
  for (char& c : std::span(text).subspan(start)) c = c == '+' ? '-' : c == '/' ? '_' : c;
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
