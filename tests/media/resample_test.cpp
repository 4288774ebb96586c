#include "media/resample.h"

#include <gmock/gmock.h>

#include "support/tone.h"

namespace kelvaron::media {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(Resample, UpsamplersInterpolateOverTheWholeRange) {
  EXPECT_THAT(upsample_2x(AudioFrame{0, 100, -32768, 32766}),
              ElementsAre(0, 50, 100, -16334, -32768, -1, 32766, 32766));
  EXPECT_THAT(upsample_3x(AudioFrame{0, 300}), ElementsAre(0, 100, 200, 300, 300, 300));
  EXPECT_THAT(upsample_2x({}), IsEmpty());
}

TEST(Resample, DownsamplerAveragesAllButTheEnds) {
  EXPECT_THAT(downsample_3x(AudioFrame{7, 0, -1, -2, -2, 0, 9}), ElementsAre(7, -1, 9));
  EXPECT_THAT(downsample_3x(AudioFrame{1, 0, 32767, 32767, 32767}), ElementsAre(1, 32767));
  EXPECT_THAT(downsample_3x({}), IsEmpty());
}

TEST(HighpassFilter, CutsHumAndKeepsSpeechAcrossFrames) {
  for (const auto& [hertz, gain] : {std::pair{50.0, 0.062}, {100.0, 0.707}, {300.0, 1.0}, {3000.0, 1.0}}) {
    AudioFrame audio = test::tone(hertz, 16000, 16000);
    HighpassState state;
    for (size_t at = 0; at < audio.size(); at += 320) highpass_filter(state, std::span(audio).subspan(at, 320));
    EXPECT_NEAR(test::tone_level(std::span(audio).last(8000), hertz, 16000) / test::tone_amplitude, gain, 0.01)
        << hertz;
  }
}

TEST(HighpassFilter, ClipsAnOvershoot) {
  AudioFrame step(2000, -32768);
  step.push_back(32767);
  HighpassState state;
  highpass_filter(state, step);
  EXPECT_EQ(step.back(), 32767);
}

}  // namespace
}  // namespace kelvaron::media
