#include "media/media_test.h"
#include "support/own_network.h"

namespace kelvaron::media {
namespace {

using core::CallStats;
using Session = MediaTest;

constexpr size_t samples_in(Duration length) {
  return length / sample_period;
}

/// The largest difference between the tone and the audio from the first frame on that holds the tone.
int distance_from_tone(std::span<const int16_t> audio, double hertz, size_t samples) {
  while (audio.size() > samples && test::frames_with_tone(audio.first(frame_samples), hertz) == 0) {
    audio = audio.subspan(frame_samples);
  }
  const AudioFrame tone = test::tone(hertz, samples);
  int distance = audio.size() < samples ? INT_MAX : 0;
  for (size_t i = 0; i < std::min(samples, audio.size()); ++i)
    distance = std::max(distance, std::abs(audio[i] - tone[i]));
  return distance;
}

/// Half a step of either law at the tone's peak.
constexpr int coding_error = 128;

class SessionInLaw : public MediaTest, public testing::WithParamInterface<core::Codec> {};
INSTANTIATE_TEST_SUITE_P(, SessionInLaw, testing::Values(core::Codec::Pcmu, core::Codec::Pcma),
                         [](const auto& law) { return std::string(to_string(law.param)); });

TEST_P(SessionInLaw, AToneComesBackWholeThroughPlayout) {
  peer_.set_codec(config_.codec = GetParam());
  start_session();
  for (int frame = 0; frame < 50; ++frame) {
    peer_.send_tone(440);
    say(test::wait(media_.handles.inbound_audio.recv()).value());
    advance(frame_period);
  }
  advance(200ms);
  EXPECT_EQ(peer_.frames_with_tone(440), 50);
  EXPECT_LE(distance_from_tone(peer_.audio(), 440, samples_in(1s)), coding_error);

  const auto packets = peer_.packets();
  ASSERT_EQ(packets.size(), 61);
  EXPECT_EQ(media_.control.rtp_packets_sent(), 61);
  EXPECT_EQ(media_.control.rtp_packets_received(), 50);
  RtpHeader expected = packets[0].header;
  expected.marker = true;
  expected.payload_type = payload_type(GetParam());
  for (const auto& packet : packets) {
    EXPECT_EQ(packet.header, expected);
    expected.marker = false;
    ++expected.sequence;
    expected.timestamp += frame_samples;
  }
}

TEST_F(Session, ABurstOfOddChunksIsTakenAtOnceAndPlayedWithoutAGap) {
  const Rise underruns(&CallStats::playout_underruns);
  start_session();
  const AudioFrame answer = test::tone(440, samples_in(4s));
  for (auto chunk = answer.begin(); chunk != answer.end(); chunk += 125) say(AudioFrame(chunk, chunk + 125));
  advance(frame_period);
  EXPECT_EQ(media_.handles.outbound_audio.size(), 0);

  advance(4s);
  EXPECT_LE(distance_from_tone(peer_.audio(), 440, answer.size()), coding_error);
  EXPECT_EQ(underruns(), 0);
  say(test::tone(440, frame_samples));
  advance(frame_period);
  EXPECT_EQ(underruns(), 1);
}

TEST_F(Session, AShortUtteranceIsHeardAndOnlySpeechMovesThePlayoutClock) {
  const auto hum = std::make_shared<AudioFrame>(test::tone(1000, frame_samples));
  const auto typing = std::make_shared<AudioFrame>(test::tone(2000, frame_samples));
  config_.noise = {NoiseLayer::create(hum, 0.5), NoiseLayer::create(typing, 1)};
  const Instant created = runtime::now();
  start_session();
  config_.tool_activity.set(true);
  advance(100ms);
  config_.tool_activity.set(false);
  EXPECT_EQ(config_.playout_clock.last_playout(), created);

  say(test::tone(400, 2 * frame_samples));
  advance(100ms);
  const Instant spoken = runtime::now();
  advance(200ms);
  EXPECT_EQ(peer_.frames_with_tone(400), 2);
  EXPECT_EQ(peer_.frames_with_tone(1000), 21);
  EXPECT_EQ(peer_.frames_with_tone(2000), 5);
  EXPECT_LT(std::chrono::abs(spoken - config_.playout_clock.last_playout()), frame_period);
}

TEST_F(Session, AFlushSilencesTheLineAtTheNextTick) {
  start_session();
  say(test::tone(400, samples_in(10s)));
  advance(100ms);
  say(test::tone(1000, samples_in(1s)));
  media_.control.flush_playout();
  peer_.forget_received();
  advance(200ms);
  const AudioFrame heard = peer_.audio();
  EXPECT_NEAR(test::tone_level(std::span(heard).first(frame_samples), 400), test::tone_amplitude / 2, 200);
  EXPECT_THAT(std::span(heard).subspan(frame_samples), testing::Each(0));

  say(test::tone(2000, samples_in(100ms)));
  advance(200ms);
  EXPECT_EQ(peer_.frames_with_tone(2000), 5);
}

TEST_F(Session, LateTicksAreSkippedAndTheTimeStampFollowsTheClock) {
  const Rise skipped(&CallStats::send_ticks_skipped);
  start_session();
  runtime::clock_control::skip(100ms);
  advance(frame_period);
  const auto packets = peer_.packets();
  ASSERT_EQ(packets.size(), 3);
  EXPECT_EQ(packets[1].header.timestamp - packets[0].header.timestamp, samples_in(100ms));
  EXPECT_EQ(static_cast<uint16_t>(packets[1].header.sequence - packets[0].header.sequence), 1);
  EXPECT_EQ(skipped(), 4);
}

TEST_F(Session, AnswersTheLatchedSourceAndAStrangerNeitherSpeaksNorFeedsTheWatchdog) {
  test::FakeRtpPeer announced;  // The peer is behind a NAT that changes its port.
  config_.remote_rtp = announced.address();
  config_.rtp_timeout = 1s;
  start_session();
  advance(900ms);
  peer_.send_tone(400);
  await_received(1);

  test::FakeRtpPeer stranger;
  stranger.connect(local_);
  stranger.play(loop(1), 1000);
  advance(999ms);
  EXPECT_FALSE(media_.media_dead->is_set());
  advance(1ms);
  EXPECT_TRUE(media_.media_dead->is_set());
  EXPECT_EQ(log_.count("no RTP received within timeout; signaling media dead"), 1);
  EXPECT_EQ(media_.handles.inbound_audio.size(), 1);
  EXPECT_EQ(announced.packets().size(), 46);
  EXPECT_EQ(stranger.packets().size(), 0);
  EXPECT_EQ(peer_.packets().size(), 50);
}

TEST_F(Session, WithoutAnAddressItWaitsToBeSpokenTo) {
  config_.remote_rtp.ip = {};  // Linux would deliver to this host.
  start_session();
  EXPECT_FALSE(media_.media_dead);
  advance(100ms);
  peer_.send_tone(400);
  await_received(1);
  advance(frame_period);
  ASSERT_EQ(peer_.packets().size(), 1);
  EXPECT_TRUE(peer_.packets()[0].header.marker);
}

TEST_F(Session, ReportsKeysAndLossAndOutlivesAnAbsentListener) {
  const Rise lost(&CallStats::rtp_lost_packets);
  config_.telephone_event_payload_type = test::FakeRtpPeer::telephone_event_payload_type;
  start_session();
  media_.handles.inbound_audio.reset();
  peer_.send_key(7);
  peer_.lose(2);
  peer_.send_tone(400, 20);
  await_received(25);
  EXPECT_EQ(lost(), 2);

  peer_.lose(1);
  peer_.send_tone(400);
  await_received(26);
  stop_session();
  EXPECT_EQ(lost(), 3);
  EXPECT_EQ(test::wait(media_.handles.telephone_events.recv()), TelephoneEvent{'7'});
  EXPECT_EQ(test::wait(media_.handles.telephone_events.recv()), std::nullopt);
  EXPECT_TRUE(media_.handles.outbound_audio.is_closed());
  EXPECT_TRUE(log_.contains("media session stopped call_id=call-1"));
}

TEST_F(Session, ThePortCanBeBoundAsSoonAsItCanBeLeased) {
  RUN_IN_OWN_NETWORK();
  const RtpPortPool pool({20002, 20003});
  config_.rtp_timeout = 30s;
  for (const bool orderly : {true, false, true}) {
    start_session(std::make_shared<RtpPortLease>(pool.allocate().value()));
    EXPECT_EQ(pool.free_count(), 0);
    if (orderly) {
      stop_session();
      EXPECT_EQ(pool.free_count(), 1);
    } else {
      media_ = {};
      ASSERT_TRUE(test::eventually([&] { return pool.free_count() == 1; }));
    }
  }
  EXPECT_EQ(runtime_.task_count(), 0);
}

}  // namespace
}  // namespace kelvaron::media
