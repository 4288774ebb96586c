#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>

namespace kelvaron::base {
namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

struct CharacterRange {
  char32_t first;
  char32_t last;
};

// Every character of category Cf in Unicode 15.0, in order.
constexpr auto format_characters = std::to_array<CharacterRange>({
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
    {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
});

// The zero of each run of ten decimal digits in Unicode 15.0, in order; the run holds its digits 0 to 9.
constexpr auto decimal_zeros = std::to_array<char32_t>({
    0x0030,  0x0660,  0x06f0,  0x07c0,  0x0966,  0x09e6,  0x0a66,  0x0ae6,  0x0b66,  0x0be6,  0x0c66,  0x0ce6,
    0x0d66,  0x0de6,  0x0e50,  0x0ed0,  0x0f20,  0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,  0x19d0,  0x1a80,
    0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,
    0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0,
    0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x11f50, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8,
    0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e4f0, 0x1e950, 0x1fbf0,
});
static_assert(std::ranges::adjacent_find(decimal_zeros, [](char32_t a, char32_t b) { return b <= a || b - a < 10; }) ==
                  decimal_zeros.end(),
              "the runs must be ordered and apart");

consteval bool is_ordered(std::span<const CharacterRange> ranges) {
  return std::ranges::adjacent_find(ranges, [](const CharacterRange& a, const CharacterRange& b) {
           return a.first > a.last || a.last >= b.first;
         }) == ranges.end();
}
static_assert(is_ordered(format_characters), "the ranges must be ordered and apart");

}  // namespace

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

bool is_format_character(char32_t character) {
  const auto range = std::ranges::lower_bound(format_characters, character, {}, &CharacterRange::last);
  return range != format_characters.end() && range->first <= character;
}

bool is_decimal_digit(char32_t character) {
  const auto after = std::ranges::upper_bound(decimal_zeros, character);
  return after != decimal_zeros.begin() && character - *std::prev(after) < 10;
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
