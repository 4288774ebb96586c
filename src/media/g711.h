#pragma once

#include <array>
#include <cstdint>

#include "core/codec.h"

namespace kelvaron::media {

/// One law of ITU-T G.711, as look-up tables. Encoding what was decoded loses nothing more.
class G711 {
 public:
  static const G711& of(core::Codec codec);

  [[nodiscard]] uint8_t encode(int16_t sample) const { return codes_[static_cast<uint16_t>(sample) >> unused_bits]; }
  [[nodiscard]] int16_t decode(uint8_t code) const { return samples_[code]; }

  /// The same as functions, for std::ranges::transform.
  [[nodiscard]] auto encoder() const {
    return [this](int16_t sample) { return encode(sample); };
  }
  [[nodiscard]] auto decoder() const {
    return [this](uint8_t code) { return decode(code); };
  }

 private:
  /// Neither law resolves more than 14 bits.
  static constexpr int unused_bits = 2;

  G711(uint8_t (*compress)(int16_t), int16_t (*expand)(uint8_t));

  std::array<uint8_t, (0x10000 >> unused_bits)> codes_{};
  std::array<int16_t, 0x100> samples_{};
};

}  // namespace kelvaron::media
