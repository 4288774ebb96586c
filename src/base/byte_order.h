#pragma once

#include <concepts>
#include <cstdint>
#include <span>

// Integers at the start of a run of bytes, whose length the caller has checked.

namespace kelvaron::base {

template <std::unsigned_integral T>
[[nodiscard]] constexpr T read_big_endian(std::span<const uint8_t> bytes) {
  T value = 0;
  for (const uint8_t byte : bytes.first<sizeof(T)>()) value = static_cast<T>(value << 8 | byte);
  return value;
}

template <std::unsigned_integral T>
constexpr void write_big_endian(std::span<uint8_t> bytes, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> 8 * (sizeof(T) - 1 - i));
}

}  // namespace kelvaron::base
