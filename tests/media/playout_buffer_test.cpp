#include "media/playout_buffer.h"

#include <gmock/gmock.h>

namespace kelvaron::media {
namespace {

/// A value that µ-law carries exactly.
constexpr int16_t level = 988;

class Playout : public testing::Test {
 protected:
  bool push(Duration length) { return buffer_.push(AudioFrame(length / sample_period, level), now_); }

  /// Runs the ticks of that much time: '#' for a full frame, '+' for a partial one, '.' for none.
  std::string play(Duration length) {
    std::string picture;
    for (const Instant end = now_ + length; now_ < end; now_ += frame_period) {
      const auto frame = buffer_.pull(now_);
      picture += !frame ? '.' : frame->back() == level ? '#' : '+';
    }
    return picture;
  }

  PlayoutBuffer buffer_{core::Codec::Pcmu, 60ms};
  Instant now_;
};

TEST_F(Playout, StartsAtTheDepthOrAfterThatMuchTime) {
  push(60ms);
  EXPECT_EQ(play(100ms), "###..");
  push(30ms);
  EXPECT_EQ(play(120ms), "...#+.");
  push(30ms);
  buffer_.end_input();
  EXPECT_EQ(play(60ms), "#+.");
}

TEST_F(Playout, AnUnderrunIsAGapInsideSpeech) {
  push(60ms);
  EXPECT_EQ(play(60ms), "###");
  push(20ms);  // Just in time.
  EXPECT_EQ(play(1s).substr(0, 2), "#.");
  push(60ms);  // The next utterance.
  play(100ms);
  EXPECT_EQ(buffer_.take_underruns(), 0);

  push(40ms);
  push(40ms);
  EXPECT_EQ(buffer_.take_underruns(), 1);

  play(100ms);
  buffer_.flush();
  push(60ms);  // The answer to an interruption.
  EXPECT_EQ(buffer_.take_underruns(), 0);
}

TEST_F(Playout, AFlushFadesOnlyWhatIsBeingHeard) {
  push(40ms);
  buffer_.flush();
  EXPECT_EQ(play(100ms), ".....");

  push(1s);
  play(20ms);
  buffer_.flush();
  const FixedFrame tail = buffer_.pull(now_).value();
  EXPECT_NEAR(tail.front(), level, 10);
  EXPECT_TRUE(std::ranges::is_sorted(tail, std::greater()));
  EXPECT_EQ(tail.back(), 0);
  EXPECT_EQ(play(100ms), ".....");
}

TEST_F(Playout, HoldsTwoMinutes) {
  EXPECT_TRUE(push(119s));
  EXPECT_FALSE(push(2s));
  EXPECT_EQ(std::ranges::count(play(121s), '#'), 2min / frame_period);
}

}  // namespace
}  // namespace kelvaron::media
