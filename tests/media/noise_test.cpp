#include "media/noise.h"

#include <gmock/gmock.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvaron::media {
namespace {

using testing::ElementsAre;

TEST(NoiseBank, LoadsWhatItCan) {
  const test::LogCapture log;
  const test::TempDir directory;
  const auto bank = NoiseBank::load({{"absent", directory.path() / "absent"},
                                     {"empty", directory.write("empty", "")},
                                     {"office", directory.write("office", "\xce\x4e")}});
  EXPECT_THAT(bank.get("office"), testing::Pointee(ElementsAre(988, -988)));
  EXPECT_EQ(log.count("failed to load noise asset"), 2);
  EXPECT_FALSE(bank.get("absent"));
  EXPECT_TRUE(log.contains("unknown noise id; ignored noise=absent"));
}

TEST(NoiseLayer, LoopsSaturatesAndRefusesUselessGains) {
  const auto sample = std::make_shared<std::vector<int16_t>>(std::vector<int16_t>{100, -200, 300});
  for (const float gain : {0.0F, -1.0F, NAN, INFINITY}) EXPECT_FALSE(NoiseLayer::create(sample, gain)) << gain;
  EXPECT_FALSE(NoiseLayer::create(nullptr, 1));

  NoiseLayer layer = NoiseLayer::create(sample, 7).value();
  std::vector<int16_t> audio{32700, -32700, 0, 0, 0, 0, 0, 1};
  layer.mix_into(std::span(audio).first(7));
  layer.mix_into(std::span(audio).last(1));
  EXPECT_THAT(audio, ElementsAre(32767, -32768, 300, 100, -200, 300, 100, -199));
}

}  // namespace
}  // namespace kelvaron::media
