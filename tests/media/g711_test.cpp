#include "media/g711.h"

#include <gtest/gtest.h>

namespace kelvaron::media {
namespace {

using enum core::Codec;

// From tables 1a and 2a of the recommendation, scaled to 16 bits: both ends of the range and of the first segments.
TEST(G711, MatchesReferenceValues) {
  const std::tuple<core::Codec, int16_t, uint8_t, int16_t> cases[] = {
      {Pcmu, 0, 0xff, 0},           {Pcmu, -1, 0x7f, 0},      {Pcmu, 4, 0xfe, 8},         {Pcmu, 123, 0xf0, 120},
      {Pcmu, 124, 0xef, 132},       {Pcmu, 1000, 0xce, 988},  {Pcmu, -1000, 0x4e, -988},  {Pcmu, 32767, 0x80, 32124},
      {Pcmu, -32768, 0x00, -32124}, {Pcma, 0, 0xd5, 8},       {Pcma, -1, 0x55, -8},       {Pcma, 511, 0xca, 504},
      {Pcma, 512, 0xf5, 528},       {Pcma, 1000, 0xfa, 1008}, {Pcma, -1000, 0x7a, -1008}, {Pcma, 32767, 0xaa, 32256},
      {Pcma, -32768, 0x2a, -32256},
  };
  for (const auto& [codec, sample, code, decoded] : cases) {
    EXPECT_EQ(G711::of(codec).encode(sample), code) << to_string(codec) << ' ' << sample;
    EXPECT_EQ(G711::of(codec).decode(code), decoded) << to_string(codec) << ' ' << sample;
  }
}

TEST(G711, EverySampleStaysWithinHalfAStepAndSurvivesASecondPass) {
  for (const auto codec : {Pcmu, Pcma}) {
    const G711& law = G711::of(codec);
    for (int sample = -32768; sample <= 32767; ++sample) {
      const int16_t once = law.decode(law.encode(static_cast<int16_t>(sample)));
      ASSERT_NEAR(once, sample, 8 + std::abs(sample) / 32);
      ASSERT_EQ(law.decode(law.encode(once)), once);
    }
  }
}

}  // namespace
}  // namespace kelvaron::media
