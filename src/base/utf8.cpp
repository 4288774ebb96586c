#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kelvaron::base {
namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// Every code point of general category Cf in Unicode 15.0, as first and last of each run, in order.
constexpr std::array<std::pair<char32_t, char32_t>, 21> format_characters{{
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
    {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
}};

static_assert(std::ranges::is_sorted(format_characters) &&
              std::ranges::adjacent_find(format_characters, [](const auto& a, const auto& b) {
                return a.second + 1 >= b.first;
              }) == format_characters.end());

}  // namespace

bool is_format_character(char32_t character) {
  // The first run that ends at or after the character holds it if it begins at or before it.
  const auto* run =
      std::ranges::lower_bound(format_characters, character, {}, [](const auto& each) { return each.second; });
  return run != format_characters.end() && run->first <= character;
}

std::optional<char32_t> take_character(std::string_view& text) {
  const auto lead = static_cast<unsigned char>(text.front());
  text.remove_prefix(1);
  if (lead < 0x80) return lead;
  if (lead < 0xc2 || lead > 0xf4) return std::nullopt;

  // The range of the second byte rules out overlong forms, surrogates and values past U+10FFFF (RFC 3629 §4).
  unsigned low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  unsigned high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  const int continuations = lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
  char32_t character = lead & (0x3fU >> continuations);
  for (int i = 0; i < continuations; ++i) {
    if (text.empty()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < low || byte > high) return std::nullopt;
    character = (character << 6) | (byte & 0x3fU);
    text.remove_prefix(1);
    low = 0x80;
    high = 0xbf;
  }
  return character;
}

void append_character(std::string& text, char32_t character) {
  if (character < 0x80) {
    text += static_cast<char>(character);
    return;
  }
  const int continuations = character < 0x800 ? 1 : character < 0x10000 ? 2 : 3;
  text += static_cast<char>((0xff80U >> continuations) | (character >> (6 * continuations)));
  for (int i = continuations - 1; i >= 0; --i) text += static_cast<char>(0x80 | ((character >> (6 * i)) & 0x3f));
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII, the common case, need no decoding: eight bytes at a time.
    constexpr uint64_t high_bits = 0x8080808080808080;
    for (uint64_t word = 0; bytes.size() >= sizeof(word); bytes.remove_prefix(sizeof(word))) {
      std::memcpy(&word, bytes.data(), sizeof(word));
      if ((word & high_bits) != 0) break;
    }
    if (bytes.empty()) break;
    if (static_cast<unsigned char>(bytes.front()) < 0x80) {
      bytes.remove_prefix(1);
    } else if (!take_character(bytes)) {
      return false;
    }
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) append_character(text, take_character(bytes).value_or(replacement_character));
  return text;
}

std::string_view truncate_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  while (max_bytes > 0 && is_continuation(text[max_bytes])) --max_bytes;
  return text.substr(0, max_bytes);
}

std::string_view truncate_characters(std::string_view text, size_t max_characters) {
  std::string_view rest = text;
  for (; max_characters > 0 && !rest.empty(); --max_characters) take_character(rest);
  return text.substr(0, text.size() - rest.size());
}

}  // namespace kelvaron::base
