#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>

namespace kelvaron::base {

/// Cryptographically strong: fit for tokens, tags and anything else that a peer must not guess.
void fill_random(std::span<uint8_t> bytes);

/// Twice as many lower-case hexadecimal digits as `bytes`, from fill_random.
[[nodiscard]] std::string random_hex(size_t bytes);

template <std::integral T>
[[nodiscard]] T random_integer() {
  T value{};
  fill_random({reinterpret_cast<uint8_t*>(&value), sizeof value});
  return value;
}

/// A cheap, guessable number in [0, bound), for fairness and jitter.
[[nodiscard]] uint32_t fast_random_below(uint32_t bound);

}  // namespace kelvaron::base
