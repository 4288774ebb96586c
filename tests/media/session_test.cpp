#include <map>
#include <numeric>
#include <random>
#include <regex>

#include "media/g711.h"
#include "media/jitter_buffer.h"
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
  // Echoed as it leaves the jitter buffer, which starts with its depth of silence.
  const auto echo = [this] {
    advance(frame_period);
    while (auto frame = media_.handles.inbound_audio.try_recv()) say(*std::move(frame));
  };
  for (uint64_t frame = 0; frame < 50; ++frame) {
    peer_.send_tone(440);
    await_received(frame + 1);
    echo();
  }
  while (media_.control.rtp_packets_sent() < 60) echo();
  advance(200ms);
  EXPECT_EQ(peer_.frames_with_tone(440), 51) << "the tone, and the fading of its last frame when the caller stopped";
  EXPECT_LE(distance_from_tone(peer_.audio(), 440, samples_in(1s)), coding_error);

  const auto packets = peer_.packets();
  ASSERT_EQ(packets.size(), 70);
  EXPECT_EQ(media_.control.rtp_packets_sent(), 70);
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

/// Frame k of the line holds one value throughout, which the law carries exactly: "k" once heard, "~k" faded out,
/// "." for silence, "~" for anything else.
class LabelledFrames {
 public:
  LabelledFrames() {
    for (int label = 0; label < 100; ++label) labels_[value(label)] = label;
  }

  static int16_t value(int label) { return G711::of(core::Codec::Pcmu).decode(static_cast<uint8_t>(0x80 + label)); }

  [[nodiscard]] std::string describe(std::span<const int16_t> frame) const {
    if (std::ranges::all_of(frame, [&](int16_t sample) { return sample == frame[0]; })) {
      return frame[0] == 0 ? "." : std::to_string(labels_.at(frame[0]));
    }
    const bool faded = labels_.contains(frame[0]) && std::abs(frame.back() - frame[0] / int{frame_samples}) <= 2;
    return faded ? "~" + std::to_string(labels_.at(frame[0])) : "~";
  }

 private:
  std::map<int16_t, int> labels_;
};

TEST_F(Session, AJitteryLossyStreamIsHeardWholeAndInTimeAndEchoedWithoutAGap) {
  const Rise lost(&CallStats::rtp_lost_packets);
  const Rise underruns(&CallStats::playout_underruns);
  config_.playout_ms = 200;
  start_session();

  // Seeded: each packet 0 to 40 ms late, so they overtake each other, 5% lost, the sequence number wrapping at
  // once. At frame 150 the sender moves to another SSRC, whose time stamps wrap, after 100 ms without a packet;
  // frame 149 of the old one comes only after the first of the new, and must not be played.
  constexpr int frames = 300;
  constexpr int new_source = 155;
  std::mt19937 random(14);
  std::uniform_int_distribution<int> delay_ms(0, 40);
  std::bernoulli_distribution lose(0.05);
  std::multimap<int, std::pair<RtpHeader, int>> plan;  // By the millisecond of arrival.
  std::string expected;
  uint64_t really_lost = 0;
  bool concealing = false;
  for (int k = 0; k < frames; ++k) {
    const bool old = k < new_source;
    RtpHeader header{.sequence = static_cast<uint16_t>(old ? 65530 + k : 20000 + k),
                     .timestamp = old ? 1000 + 160U * k : 0xfffff000 + 160U * (k - new_source),
                     .ssrc = old ? 0x7e57U : 0xbeefU};
    const bool sent = k < 150 || !old;
    const bool missing = !sent || k == 149 || (k % 150 > 5 && k < frames - 5 && lose(random));
    if (!missing) {
      plan.emplace(20 * k + (k == 0 || k == new_source ? 0 : delay_ms(random)), std::pair(header, k % 100));
    } else if (sent) {
      ++really_lost;
    }
    if (k == 149) plan.emplace(20 * new_source + 10, std::pair(header, k % 100));
    expected += missing ? (concealing ? " ." : " ~" + std::to_string((k + 99) % 100)) : " " + std::to_string(k % 100);
    concealing = missing;
  }

  const LabelledFrames labelled;
  std::string heard;
  std::vector<int> heard_at;  // The step at which each frame came.
  uint64_t received = 0;
  auto next = plan.begin();
  for (int ms = 0; ms < 20 * frames + 400; ms += 2) {  // Until the echo has played it all.
    for (; next != plan.end() && next->first <= ms; ++next) {
      const auto& [header, label] = next->second;
      peer_.send_audio_as(header, AudioFrame(frame_samples, LabelledFrames::value(label)));
      await_received(++received);
    }
    advance(2ms);
    while (auto frame = media_.handles.inbound_audio.try_recv()) {
      heard += " " + labelled.describe(*frame);
      heard_at.push_back(ms);
      say(*std::move(frame));  // Echoed, as the echo task does.
    }
  }
  // The depth of the buffer before the first frame, and after the last its fading and silence.
  ASSERT_NE(heard.find(" 0 "), std::string::npos);
  EXPECT_EQ(heard.substr(heard.find(" 0 "), expected.size()), expected);
  EXPECT_EQ(lost(), really_lost);
  // One frame every 20 ms, from the first on: none held back to come two in a tick.
  std::vector<int> apart;
  std::adjacent_difference(heard_at.begin(), heard_at.end(), std::back_inserter(apart));
  ASSERT_GT(apart.size(), size_t{frames});
  EXPECT_THAT(std::span(apart).subspan(1), testing::Each(20));

  std::string echoed;
  for (const auto& packet : peer_.packets()) echoed += " " + labelled.describe(packet.audio);
  const std::regex fading("~[0-9]*");
  echoed = std::regex_replace(echoed, fading, "~");
  const std::string expected_echo = std::regex_replace(expected, fading, "~");
  ASSERT_NE(echoed.find(" 0 "), std::string::npos);
  EXPECT_EQ(echoed.substr(echoed.find(" 0 "), expected_echo.size()), expected_echo);
  EXPECT_EQ(underruns(), 0);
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
  // From the peer's packet on, a frame every tick, and only its own holds a tone.
  AudioFrame heard;
  while (const auto frame = media_.handles.inbound_audio.try_recv()) {
    heard.insert(heard.end(), frame->begin(), frame->end());
  }
  EXPECT_EQ(heard.size(), 50 * frame_samples);
  EXPECT_EQ(test::frames_with_tone(heard, 400), 2) << "the frame, and its fading";
  EXPECT_EQ(test::frames_with_tone(heard, 1000), 0);
  EXPECT_EQ(announced.packets().size(), 46);
  EXPECT_EQ(stranger.packets().size(), 0);
  EXPECT_EQ(peer_.packets().size(), 50);
}

TEST_F(Session, WithoutAnAddressItWaitsToBeSpokenTo) {
  config_.remote_rtp.ip = {};  // Linux would deliver to this host.
  config_.sip_peer_ip = net::IpAddress::loopback();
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
  peer_.send_key(7);  // Its packets take sequence numbers too, and are no loss.
  peer_.lose(2);
  uint64_t packets = 5;
  for (int frame = 0; frame < 10; ++frame) {
    peer_.send_tone(400);
    await_received(++packets);
    advance(frame_period);
  }
  EXPECT_EQ(lost(), 2);

  peer_.lose(1);
  peer_.send_tone(400);
  await_received(++packets);
  // The key press's time stamps lie 100 ms before the tones, so they wait behind it: the last of them is sent
  // beyond the backlog, and the oldest is skipped.
  advance(JitterBuffer::depth + frame_period);
  EXPECT_EQ(lost(), 3);
  // The call ends before the packet after the new gap is played: the rest is played out, and the gap counted.
  stop_session();
  EXPECT_EQ(lost(), 4);
  EXPECT_EQ(test::wait(media_.handles.telephone_events.recv()), TelephoneEvent{'7'});
  EXPECT_EQ(log_.count("key press received call_id=call-1 digit=7"), 1);
  EXPECT_EQ(test::wait(media_.handles.telephone_events.recv()), std::nullopt);
  EXPECT_TRUE(media_.handles.outbound_audio.is_closed());
  EXPECT_TRUE(log_.contains("media session stopped call_id=call-1"));
}

// A telephone may go on counting its packets while it holds the call and sends none. Whether its first packet after
// the hold comes before the resume is known or after, the numbers that it skipped are no loss; counting starts again
// from that packet, and the same silence without a hold is loss.
TEST_F(Session, SequenceNumbersThatGoOnThroughAHoldAreNoLoss) {
  // How many send ticks run between the resume and the first packet after it; none: the packet comes before the resume.
  for (const std::optional<int> ticks_between : {std::optional(0), std::optional(1), std::optional<int>()}) {
    SCOPED_TRACE(ticks_between ? fmt::format("resumed, {} ticks, then heard", *ticks_between) : "heard, then resumed");
    const Rise lost(&CallStats::rtp_lost_packets);
    start_session();
    uint64_t packets = 0;
    const auto talk = [&](int frames) {
      for (int frame = 0; frame < frames; ++frame) {
        peer_.send_tone(400);
        await_received(++packets);
        advance(frame_period);
      }
    };
    talk(10);
    config_.peer_hold.set(true);
    advance(3s);
    peer_.lose(150);
    if (ticks_between) {
      config_.peer_hold.set(false);
      advance(*ticks_between * frame_period);
    }
    talk(1);
    config_.peer_hold.set(false);
    talk(10);
    EXPECT_EQ(lost(), 0);

    peer_.lose(2);
    talk(10);
    EXPECT_EQ(lost(), 2);
    advance(3s);
    peer_.lose(150);
    talk(10);
    EXPECT_EQ(lost(), 152);
    stop_session();
  }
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
