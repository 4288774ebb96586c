#include "media/g711.h"

#include <algorithm>
#include <bit>

// A code is a sign bit (set for positive), a segment of three bits and a step of four, with some bits inverted on
// the line.

namespace kelvaron::media {
namespace {

constexpr int positive_bit = 0x80;
constexpr int mu_law_inverted_bits = 0x7f;
constexpr int a_law_inverted_bits = 0x55;

/// Added to a 16-bit magnitude so that each µ-law segment begins at a power of two.
constexpr int mu_law_bias = 0x84;

/// In ones' complement, so that both halves of the range are quantised alike.
int magnitude_of(int16_t sample) {
  return sample < 0 ? ~sample : sample;
}

int segment_of(int magnitude) {
  return static_cast<int>(std::bit_width(static_cast<unsigned>(magnitude) >> 8));
}

uint8_t pack(int16_t sample, int segment, int step, int inverted_bits) {
  return static_cast<uint8_t>(((sample < 0 ? 0 : positive_bit) | segment << 4 | (step & 0xf)) ^ inverted_bits);
}

int16_t with_sign(uint8_t code, int magnitude) {
  return static_cast<int16_t>((code & positive_bit) != 0 ? magnitude : -magnitude);
}

uint8_t compress_mu_law(int16_t sample) {
  const int biased = std::min(magnitude_of(sample) + mu_law_bias, 0x7fff);
  const int segment = segment_of(biased);
  return pack(sample, segment, biased >> (segment + 3), mu_law_inverted_bits);
}

int16_t expand_mu_law(uint8_t code) {
  const int bits = code ^ mu_law_inverted_bits;
  return with_sign(code, ((((bits & 0xf) << 3) + mu_law_bias) << (bits >> 4 & 7)) - mu_law_bias);
}

uint8_t compress_a_law(int16_t sample) {
  const int magnitude = magnitude_of(sample);
  const int segment = segment_of(magnitude);
  return pack(sample, segment, magnitude >> (std::max(segment, 1) + 3), a_law_inverted_bits);
}

int16_t expand_a_law(uint8_t code) {
  const int bits = code ^ a_law_inverted_bits;
  const int segment = bits >> 4 & 7;
  const int middle_of_step = (bits & 0xf) << 4 | 8;
  return with_sign(code, segment == 0 ? middle_of_step : (0x100 | middle_of_step) << (segment - 1));
}

}  // namespace

G711::G711(uint8_t (*compress)(int16_t), int16_t (*expand)(uint8_t)) {
  for (size_t i = 0; i < codes_.size(); ++i) codes_[i] = compress(static_cast<int16_t>(i << unused_bits));
  for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = expand(static_cast<uint8_t>(i));
}

const G711& G711::of(core::Codec codec) {
  static const G711 mu_law(compress_mu_law, expand_mu_law);
  static const G711 a_law(compress_a_law, expand_a_law);
  return codec == core::Codec::Pcmu ? mu_law : a_law;
}

}  // namespace kelvaron::media
