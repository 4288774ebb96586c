#include <sys/resource.h>

#include <csignal>

#include "base/scope_guard.h"
#include "core/safe_id.h"
#include "media/media_test.h"
#include "media/recorder.h"
#include "support/temp_dir.h"

namespace kelvaron::media {
namespace {

using namespace std::string_literals;

constexpr size_t samples_in(Duration length) {
  return length / sample_period;
}

std::string little_endian(size_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16), 0};
}

class Recording : public MediaTest {
 protected:
  Recording() { config_.recordings_dir = directory_.path() / "recordings"; }

  std::filesystem::path call_directory() const {
    return *config_.recordings_dir / core::safe_id_or_hash(config_.call_id);
  }

  /// The samples of a file, whose header must be right.
  AudioFrame read(std::string_view name) const {
    const std::string bytes = base::read_file(call_directory() / name).value();
    EXPECT_EQ(bytes.substr(0, 44), "RIFF" + little_endian(bytes.size() - 8) + "WAVEfmt \x10\0\0\0\1\0\1\0"s +
                                       little_endian(8000) + little_endian(16000) + "\2\0\x10\0data"s +
                                       little_endian(bytes.size() - 44));
    AudioFrame samples((bytes.size() - 44) / 2);
    std::copy_n(bytes.data() + 44, 2 * samples.size(), reinterpret_cast<char*>(samples.data()));
    return samples;
  }

  /// For each frame, '#' where it holds the tone.
  std::string picture(std::string_view name, double hertz) const {
    const AudioFrame audio = read(name);
    std::string frames;
    for (size_t at = 0; at < audio.size(); at += frame_samples) {
      frames += test::frames_with_tone(std::span(audio).subspan(at, frame_samples), hertz) != 0 ? '#' : '.';
    }
    return frames;
  }

  /// Records as fast as it can, with both sides at full scale.
  void record(size_t frames) const {
    FixedFrame loud;
    loud.fill(30000);
    std::optional<Recorder> recorder(std::in_place, *config_.recordings_dir, config_.call_id);
    const runtime::Flag finished = recorder->finished();
    for (size_t i = 0; i < frames; ++i) {
      recorder->hear(loud);
      recorder->tick(loud);
    }
    recorder.reset();
    test::wait(finished.wait());
  }

  test::TempDir directory_;
  Rise dropped_{&core::CallStats::recording_frames_dropped};
};

TEST_F(Recording, TheThreeFilesShareOneTimeLine) {
  config_.call_id = "../../escape@host";
  start_session();
  advance(40ms);
  peer_.send_tone(400, 3);
  await_received(3);
  advance(40ms);
  say(test::tone(1000, 3 * frame_samples));
  advance(80ms);
  // A frame later than its time stamp says: it is played after what stood in its place, and recorded.
  peer_.send_tone(400);
  await_received(4);
  stop_session();

  // Behind the depth of the jitter buffer: three frames and the fading of the last, then the late one.
  EXPECT_EQ(picture("in.wav", 400), ".....#####");
  EXPECT_EQ(picture("in.wav", 1000), "..........");
  EXPECT_EQ(picture("out.wav", 1000), ".....###..");
  EXPECT_EQ(picture("out.wav", 400), "..........");
  EXPECT_EQ(picture("mixed.wav", 400), picture("in.wav", 400));
  EXPECT_EQ(picture("mixed.wav", 1000), picture("out.wav", 1000));
  EXPECT_EQ(std::filesystem::status(call_directory()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(dropped_(), 0);
}

TEST_F(Recording, WhatTheCallerSaidLastIsRecordedThoughTheCallEndedBeforeItsTime) {
  start_session();
  advance(40ms);
  peer_.send_tone(400, 2);
  await_received(2);
  advance(80ms);
  peer_.send_tone(400, 3);  // Still in the jitter buffer when the call ends.
  await_received(5);
  stop_session();

  const std::string heard = picture("in.wav", 400);
  EXPECT_EQ(std::ranges::count(heard, '#'), 5) << heard;
  EXPECT_TRUE(heard.ends_with("#####")) << heard;
  EXPECT_EQ(read("out.wav").size(), read("in.wav").size());
  EXPECT_EQ(picture("mixed.wav", 400), heard);
}

// After ticks that a busy loop skipped, the caller's frames of those ticks wait for ticks of their own; those still
// waiting when the call ends are recorded beside silence.
TEST_F(Recording, TheCallersFramesThatWaitForATickAtTheEndAreRecorded) {
  const AudioFrame spoken = test::tone(400, 3 * frame_samples);
  std::optional<Recorder> recorder(std::in_place, *config_.recordings_dir, config_.call_id);
  const runtime::Flag finished = recorder->finished();
  for (size_t at = 0; at < spoken.size(); at += frame_samples) {
    recorder->hear(std::span(spoken).subspan(at).first<frame_samples>());
  }
  recorder->tick({});
  recorder.reset();
  test::wait(finished.wait());

  EXPECT_EQ(picture("in.wav", 400), "###");
  EXPECT_EQ(read("out.wav"), AudioFrame(3 * frame_samples));
  EXPECT_EQ(picture("mixed.wav", 400), "###");
  EXPECT_EQ(dropped_(), 0);
}

// What the agent said while the peer held the call was never sent, so the recording has silence for it.
TEST_F(Recording, WhileTheCallIsHeldWhatTheCallerWasSentIsSilence) {
  start_session();
  say(test::tone(1000, samples_in(4s)));
  advance(1s);
  config_.peer_hold.set(true);
  advance(2s);
  config_.peer_hold.set(false);
  advance(1s);
  stop_session();

  // The tick before the agent spoke, a second of speech, the two seconds held, and the speech after them.
  const std::string sent = picture("out.wav", 1000);
  EXPECT_EQ(sent, "." + std::string(50, '#') + std::string(100, '.') + std::string(50, '#'));
  EXPECT_EQ(picture("mixed.wav", 1000), sent);
}

TEST_F(Recording, ASecondCallWithTheSameIdGoesOnUnrecorded) {
  record(2);
  start_session();
  advance(100ms);
  stop_session();
  EXPECT_EQ(peer_.packets().size(), 6);
  EXPECT_EQ(read("mixed.wav"), AudioFrame(2 * frame_samples, 32767));
  EXPECT_TRUE(log_.contains("the call is not recorded"));
  EXPECT_EQ(dropped_(), 6);
}

TEST_F(Recording, WhatASlowOrFullDiskCannotTakeIsCountedAndTheFilesStayValid) {
  rlimit usual{};
  getrlimit(RLIMIT_FSIZE, &usual);
  const base::ScopeGuard restore([&] { setrlimit(RLIMIT_FSIZE, &usual); });
  std::signal(SIGXFSZ, SIG_IGN);

  for (const auto& [frames, room] : {std::pair<size_t, rlim_t>{5000, usual.rlim_cur}, {200, 20'001}}) {
    const rlimit limit{room, usual.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
    config_.call_id += "x";
    const uint64_t dropped_before = dropped_();
    record(frames);
    const size_t kept = frames - (dropped_() - dropped_before);
    for (const auto name : recording_file_names) EXPECT_EQ(read(name).size(), kept * frame_samples) << name;
  }
  EXPECT_TRUE(log_.contains("failed to write recording"));
}

}  // namespace
}  // namespace kelvaron::media
