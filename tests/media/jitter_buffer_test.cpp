#include "media/jitter_buffer.h"

#include <gmock/gmock.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace kelvaron::media {
namespace {

/// A packet as the sender made it: each frame holds one multiple of the frame's length throughout, so that the output
/// tells which it was, faded or not.
struct Sent {
  uint32_t ssrc = 1;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  int16_t value = 0;
  size_t samples = frame_samples;
};

constexpr int scale = frame_samples;

/// What a frame heard: "7" for the frame of 7, "~7" for 7 faded out, "." for silence, "?" for a mixture.
std::string describe(const AudioFrame& frame) {
  if (std::ranges::all_of(frame, [&](int16_t sample) { return sample == frame[0]; })) {
    return frame[0] == 0 ? "." : std::to_string(frame[0] / scale);
  }
  if (frame[0] % scale == 0 && frame.back() == frame[0] / scale) return "~" + std::to_string(frame[0] / scale);
  return "?";
}

/// Runs the buffer on a time line in milliseconds: the packets arrive at their times and a tick falls every 20 ms
/// from `first_tick`. Gives what each tick heard, from the first that heard anything.
std::string play(JitterBuffer& buffer, const std::multimap<double, Sent>& arrivals, size_t ticks,
                 double first_tick = 1) {
  std::string heard;
  auto next = arrivals.begin();
  for (size_t tick = 0; tick < ticks; ++tick) {
    const double now = first_tick + 20 * static_cast<double>(tick);
    for (; next != arrivals.end() && next->first <= now; ++next) {
      const Sent& packet = next->second;
      const AudioFrame audio(packet.samples, static_cast<int16_t>(packet.value * scale));
      buffer.put(packet.ssrc, packet.sequence, packet.timestamp, audio);
    }
    if (const auto frame = buffer.pull()) heard += (heard.empty() ? "" : " ") + describe(*frame);
  }
  return heard;
}

/// Frame k of a steady sender, sent at 20 k ms.
Sent frame(int k, uint32_t ssrc = 1, uint16_t first_sequence = 0, uint32_t first_timestamp = 0) {
  return {.ssrc = ssrc,
          .sequence = static_cast<uint16_t>(first_sequence + k),
          .timestamp = static_cast<uint32_t>(first_timestamp + frame_samples * k),
          .value = static_cast<int16_t>(k % 200 + 1)};
}

/// A packet that carries no audio, such as comfort noise.
Sent without_audio(uint16_t sequence, uint32_t timestamp) {
  return {.sequence = sequence, .timestamp = timestamp, .samples = 0};
}

constexpr double never = std::numeric_limits<double>::infinity();

/// Audio frame k at sequence number 2 k, sent at 20 k ms, and from frame 1 on the packets of one key press, each 1 ms
/// after a frame with the time stamp of the press's start. `late` gives how late some packets come, by sequence
/// number.
std::multimap<double, Sent> alongside_a_key_press(const std::map<uint16_t, double>& late) {
  std::multimap<double, Sent> arrivals;
  const auto send = [&](double at, const Sent& packet) {
    if (const auto found = late.find(packet.sequence); found != late.end()) at += found->second;
    if (at != never) arrivals.emplace(at, packet);
  };
  for (int k = 0; k < 7; ++k) {
    Sent audio = frame(k);
    audio.sequence = static_cast<uint16_t>(2 * k);
    send(20.0 * k, audio);
    if (k > 0) send(20.0 * k + 1, without_audio(static_cast<uint16_t>(audio.sequence + 1), frame_samples));
  }
  return arrivals;
}

/// A frame heard whole: which one, and when.
struct Heard {
  double at;
  int k;
};

constexpr auto no_repeat = [](int) { return -1.0; };

/// Runs a long call of `frames` frames, frame k sent at `sent_at(k)` and arriving at `arrives_at(k)` (never, if that
/// is below 0) and again at `repeats_at(k)` (likewise), with a tick every 20 ms from 1 ms on, and gives each frame
/// heard whole. Frames are told apart by their value and time, so that no delay may reach 200 frames.
template <class SentAt, class ArrivesAt, class RepeatsAt = decltype(no_repeat)>
std::vector<Heard> run_call(JitterBuffer& buffer, int frames, SentAt sent_at, ArrivesAt arrives_at,
                            RepeatsAt repeats_at = no_repeat) {
  std::multimap<double, Sent> arrivals;
  for (int k = 0; k < frames; ++k) {
    if (arrives_at(k) >= 0) arrivals.emplace(arrives_at(k), frame(k));
    if (repeats_at(k) >= 0) arrivals.emplace(repeats_at(k), frame(k));
  }
  std::vector<Heard> heard;
  auto next = arrivals.begin();
  for (int tick = 0; next != arrivals.end() || tick < frames + 300; ++tick) {
    const double now = 1 + 20.0 * tick;
    for (; next != arrivals.end() && next->first <= now; ++next) {
      const AudioFrame audio(frame_samples, static_cast<int16_t>(next->second.value * scale));
      buffer.put(1, next->second.sequence, next->second.timestamp, audio);
    }
    const AudioFrame played = buffer.pull().value_or(AudioFrame{});
    const std::string what = played.empty() ? "." : describe(played);
    if (what == "." || what.starts_with("~")) continue;
    int k = std::stoi(what) - 1;
    while (sent_at(k + 200) <= now) k += 200;
    heard.push_back({now, k});
  }
  return heard;
}

TEST(JitterBuffer, PutsAJitteredStreamBackInTimeAndCountsExactlyWhatNeverCame) {
  // Seeded: 0 to 40 ms of delay, so packets overtake each other, 5% lost, and both counters wrap.
  std::mt19937 random(2024);
  std::uniform_real_distribution<double> delay(0, 40);
  std::bernoulli_distribution lose(0.05);
  std::multimap<double, Sent> arrivals;
  std::string expected = ". .";  // The depth, before the first frame.
  uint64_t lost = 0;
  bool concealing = false;
  constexpr int frames = 3000;
  for (int k = 0; k < frames; ++k) {
    const bool lost_here = k > 0 && k < frames - 1 && lose(random);
    const Sent sent = frame(k, 1, 65000, 0xfffff000);
    if (lost_here) {
      ++lost;
      expected += concealing ? " ." : " ~" + std::to_string((k - 1) % 200 + 1);
    } else {
      arrivals.emplace(20.0 * k + (k == 0 ? 0 : delay(random)), sent);
      expected += " " + std::to_string(sent.value);
    }
    concealing = lost_here;
  }
  JitterBuffer buffer;
  EXPECT_EQ(play(buffer, arrivals, frames + 2, 0.5), expected);
  EXPECT_EQ(buffer.take_lost(), lost);
  EXPECT_EQ(buffer.take_lost(), 0);
}

TEST(JitterBuffer, DropsAndCountsOnceWhatComesTooLateOrTwice) {
  const std::tuple<const char*, std::multimap<double, Sent>, std::string, uint64_t> cases[] = {
      {"in time, in any order", {{0, frame(0)}, {39, frame(2)}, {40, frame(1)}}, ". . 1 2 3 ~3 .", 0},
      {"the first overtaken", {{0, frame(1)}, {15, frame(0)}, {20, frame(2)}}, ". 1 2 3 ~3 . .", 0},
      {"the first overtaken, and too late", {{0, frame(2)}, {30, frame(0)}, {40, frame(3)}}, ". . 3 4 ~4 . .", 2},
      {"repeats", {{0, frame(0)}, {10, frame(0)}, {20, frame(1)}, {50, frame(0)}, {51, frame(1)}}, ". . 1 2 ~2 . .", 0},
      {"too late", {{0, frame(0)}, {20, frame(2)}, {85, frame(1)}, {90, frame(3)}}, ". . 1 ~1 3 4 ~4", 1},
      // What waits is put back a frame to make room for it, as a sender whose clock is slow needs.
      {"a frame late", {{0, frame(0)}, {20, frame(2)}, {65, frame(1)}, {70, frame(3)}}, ". . 1 ~1 2 3 4", 0},
      {"a loss in a run", {{0, frame(0)}, {40, frame(2)}, {60, frame(3)}, {80, frame(4)}}, ". . 1 ~1 3 4 5", 1},
      {"fade, then silence", {{0, frame(0)}, {80, frame(4)}}, ". . 1 ~1 . . 5", 3},
      {"not yet decided", {{0, frame(0)}}, ". . 1 ~1 . . .", 0},
      {"a stray", {{0, frame(0)}, {1, frame(30000)}, {20, frame(1)}}, ". . 1 2 ~2 . .", 0},
      // Its first packet is played too, since its place lies ahead.
      {"a confirmed jump", {{0, frame(0)}, {20, frame(5010)}, {40, frame(5011)}}, ". . 1 ~1 11 12 ~12", 0},
      {"time stamps a second ahead",
       {{0, frame(0)}, {20, frame(1, 1, 0, 8000)}, {40, frame(2, 1, 0, 8000)}},
       ". . 1 2 3 ~3 .",
       0},
      // Packets without audio take a sequence number and no place in time, however far off their time stamp.
      {"comfort noise a second ahead",
       {{0, frame(0)}, {10, without_audio(1, 8000)}, {20, frame(1, 1, 1)}, {40, frame(2, 1, 1)}},
       ". . 1 2 3 ~3 .",
       0},
      {"comfort noise ten seconds ahead",
       {{0, frame(0)}, {10, without_audio(1, 80000)}, {20, frame(1, 1, 1)}, {40, frame(2, 1, 1)}},
       ". . 1 2 3 ~3 .",
       0},
      {"a key press, and audio late", alongside_a_key_press({{6, 35}}), ". . 1 2 3 4 5", 0},
      {"a key press, late", alongside_a_key_press({{3, 100}}), ". . 1 2 3 4 5", 0},
      {"a key press, late, and audio lost", alongside_a_key_press({{3, 100}, {4, never}}), ". . 1 2 ~2 4 5", 1},
  };
  for (const auto& [name, arrivals, heard, lost] : cases) {
    JitterBuffer buffer;
    EXPECT_EQ(play(buffer, arrivals, 7), heard) << name;
    EXPECT_EQ(buffer.take_lost(), lost) << name;
  }
}

TEST(JitterBuffer, ANewSsrcStartsAfreshAndAStragglerOfTheOldIsNotPlayed) {
  JitterBuffer buffer;
  const std::multimap<double, Sent> arrivals = {
      {0, frame(0)},
      {20, frame(1)},
      {50, frame(9, 2, 900, 77777)},  // The new stream, whose numbering has nothing to do with the old.
      {65, frame(3)},                 // Too late, after a loss: both are counted.
      {70, frame(10, 2, 900, 77777)},
      {90, frame(11, 2, 900, 77777)},
  };
  EXPECT_EQ(play(buffer, arrivals, 10), ". . 1 2 ~2 10 11 12 ~12 .");
  EXPECT_EQ(buffer.take_lost(), 2);

  // Held up on the way, and come in a bunch after the first of the new stream: past what the old one had sent, but
  // sent before the change all the same.
  JitterBuffer held_up;
  EXPECT_EQ(play(held_up,
                 {{0, frame(0)},
                  {20, frame(1)},
                  {60, frame(9, 2, 900, 77777)},
                  {61, frame(2)},
                  {62, frame(3)},
                  {63, frame(4)},
                  {64, without_audio(5, 800)},  // A key press of the old stream: no audio lost.
                  {80, frame(10, 2, 900, 77777)},
                  {100, frame(11, 2, 900, 77777)}},
                 10),
            ". . 1 2 ~2 10 11 12 ~12 .");
  EXPECT_EQ(held_up.take_lost(), 3);

  // Three of the old SSRC in a row, and none of the new between them: the sender has gone back to it.
  JitterBuffer back;
  EXPECT_EQ(
      play(back, {{0, frame(0)}, {20, frame(1, 2, 500, 9000)}, {40, frame(2)}, {60, frame(3)}, {80, frame(4)}}, 10),
      ". . 1 2 ~2 . 5 ~5 . .");
  EXPECT_EQ(back.take_lost(), 3) << "the old stream's frames 1 to 3, never played";
}

TEST(JitterBuffer, ReframesPacketsOfAnyLength) {
  JitterBuffer buffer;
  std::multimap<double, Sent> arrivals;
  uint32_t timestamp = 0;
  uint16_t sequence = 0;
  for (const size_t samples : {80, 80, 240, 80, 400, 160}) {  // 10, 30 and 50 ms packets: 6 frames in all.
    arrivals.emplace(static_cast<double>(timestamp) / 8, Sent{.sequence = sequence++,
                                                              .timestamp = timestamp,
                                                              .value = static_cast<int16_t>(sequence),
                                                              .samples = samples});
    timestamp += samples;
  }
  EXPECT_EQ(play(buffer, arrivals, 9), ". . ? 3 ? 5 5 ? ~6");  // The stream ends inside a frame, which fades.
  EXPECT_EQ(buffer.take_lost(), 0);

  // Longer than the backlog: its end is played at once, and nothing of it comes round the ring again.
  JitterBuffer longest;
  std::string silence;
  for (int tick = 0; tick < 31; ++tick) silence += " .";
  EXPECT_EQ(play(longest, {{0, Sent{.value = 1, .samples = 2000}}}, 40), "1 1 1 1 1 1 1 1 ~1" + silence);
  EXPECT_EQ(longest.take_lost(), 0);

  // A 10 ms packet lost inside a frame leaves no hole: its part repeats the last frame heard, fading out.
  JitterBuffer short_loss;
  for (uint16_t k = 0; k < 6; ++k) {
    if (k != 3) short_loss.put(1, k, frame_samples / 2 * k, AudioFrame(frame_samples / 2, scale));
  }
  AudioFrame expected(frame_samples, scale);
  for (size_t i = frame_samples / 2; i < frame_samples; ++i) expected[i] = static_cast<int16_t>(frame_samples - i);
  std::vector<AudioFrame> heard;
  for (int tick = 0; tick < 5; ++tick) heard.push_back(short_loss.pull().value());
  EXPECT_EQ(heard[3], expected);
  EXPECT_EQ(short_loss.take_lost(), 1);
}

TEST(JitterBuffer, ADelayedStreamStartsAgainAtFullDepthAndABurstIsCutToTheLongestBacklog) {
  JitterBuffer delayed;
  // From the third frame on, everything comes 200 ms later than before.
  EXPECT_EQ(play(delayed, {{0, frame(0)}, {20, frame(1)}, {240, frame(2)}, {260, frame(3)}}, 18),
            ". . 1 2 ~2 . . . . . . . . . 3 4 ~4 .");
  EXPECT_EQ(delayed.take_lost(), 0);

  JitterBuffer burst;
  std::multimap<double, Sent> arrivals{{0, frame(0)}};
  for (int k = 1; k <= 12; ++k) arrivals.emplace(5, frame(k));  // 240 ms of audio at once.
  EXPECT_EQ(play(burst, arrivals, 12), ". 6 7 8 9 10 11 12 13 ~13 . .");
  EXPECT_EQ(burst.take_lost(), 5);
}

TEST(JitterBuffer, TheDelayComesBackDownToTheDepthAfterAStallAndWithAClockThatDrifts) {
  // What the buffer adds, from a packet's coming to its playing: the depth, and up to a tick.
  constexpr double on_time = 61;
  const auto steady = [](int k) { return 20.0 * k; };
  const auto stalled = [](int k) { return k >= 50 && k < 60 ? 1200.0 : 20.0 * k; };  // 200 ms, then a burst.
  const auto moved = [](int k) { return 20.0 * k + (k >= 50 ? 200 : 0); };           // 200 ms later from then on.
  const auto fast = [](int k) { return 20 * k / 1.001; };                            // 0.1% faster than our clock.
  const auto slow = [](int k) { return 20 * k / 0.999; };
  std::mt19937 random(14);
  std::uniform_real_distribution<double> delay(0, 40);
  auto late = std::make_shared<std::vector<double>>(7500);
  for (double& each : *late) each = delay(random);
  const auto slow_and_jittered = [=](int k) { return slow(k) + (*late)[static_cast<size_t>(k)]; };
  const std::function<double(int)> none;
  const std::tuple<const char*, std::function<double(int)>, std::function<double(int)>, int, double, double, bool>
      cases[] = {
          // Sent at, arrives at (when not as sent), frames, when the delay must be back, to what, and whether every
          // frame must be played.
          {"a stall, then a burst", steady, stalled, 500, 4000, on_time, false},
          {"a stall, then as late", steady, moved, 500, 0, on_time, true},  // Which it has no need to make up for.
          // As the sender gains on us, a frame is left out once the excess reaches one.
          {"a fast clock", fast, none, 7500, 0, on_time + 20, false},
          // As it falls behind, what waits is put back each time a packet comes late, and nothing is left out: nor
          // when the packets that come late are the ones held up most.
          {"a slow clock", slow, none, 7500, 0, on_time, true},
          {"a slow clock and jitter", slow, slow_and_jittered, 7500, 0, on_time + 40, true},
      };
  for (const auto& [name, sent_at, arrives_at, frames, settled_at, bound, plays_all] : cases) {
    JitterBuffer buffer;
    const auto& arrival = arrives_at ? arrives_at : sent_at;
    const auto heard = run_call(buffer, frames, sent_at, arrival);
    double worst = 0;
    std::set<int> played;
    for (const auto& [at, k] : heard) {
      if (at >= settled_at) worst = std::max(worst, at - arrival(k));
      EXPECT_TRUE(played.insert(k).second) << name << ": frame " << k << " twice";
    }
    EXPECT_LE(worst, bound) << name;
    EXPECT_GE(heard.back().k, frames - 1) << name;
    if (plays_all) EXPECT_EQ(played.size(), frames) << name;
    // Each frame never played, left out or skipped, is lost once; nothing else is.
    EXPECT_EQ(buffer.take_lost(), frames - played.size()) << name;
  }
}

TEST(JitterBuffer, TheDelayComesBackDownByAFrameThatNeverCameRatherThanByOneThatDid) {
  // The first packet came 20 ms late, so the whole stream lies a frame deeper than it needs. The ticks show that over
  // the first second or so, and the frame too many is then left out where a packet never came, if one fails to come
  // within the next second: by the tick of frame 96. Until then a frame that came is never left out; at that tick it
  // is, without waiting any longer.
  const std::pair<int, int> cases[] = {{75, 75}, {96, 96}, {-1, 96}};  // The frame lost, if any, and the one left out.
  for (const auto& [lost, left_out] : cases) {
    SCOPED_TRACE(lost);
    JitterBuffer buffer;
    const auto sent_at = [](int k) { return 20.0 * k; };
    const auto arrives_at = [&](int k) { return k == 0 ? 20.0 : k == lost ? -1 : 20.0 * k; };
    const auto heard = run_call(buffer, 400, sent_at, arrives_at);
    std::set<int> missing;
    for (int k = 0; k < 400; ++k) missing.insert(k);
    for (const auto& [at, k] : heard) missing.erase(k);
    EXPECT_EQ(missing, std::set<int>{left_out});
    EXPECT_EQ(buffer.take_lost(), 1);
    EXPECT_LE(heard.back().at - arrives_at(heard.back().k), 61) << "the delay stayed a frame too long";
  }
}

/// How many of `frames` frames were never played whole, and how many the buffer counted lost.
template <class ArrivesAt, class RepeatsAt = decltype(no_repeat)>
std::pair<uint64_t, uint64_t> never_played_and_lost(int frames, ArrivesAt arrives_at,
                                                    RepeatsAt repeats_at = no_repeat) {
  JitterBuffer buffer;
  std::set<int> played;
  for (const auto& [at, k] : run_call(buffer, frames, [](int k) { return 20.0 * k; }, arrives_at, repeats_at)) {
    EXPECT_TRUE(played.insert(k).second) << "frame " << k << " twice";
  }
  return {frames - played.size(), buffer.take_lost()};
}

TEST(JitterBuffer, CountsEachPacketNeverPlayedOnceWhateverTheNetworkDoes) {
  // A stall of 300 ms, then a burst whose first packet comes just before the next one sent on time, and the rest
  // after it. The first of the burst is played in a place that one of the rest takes later: it is never played.
  const auto burst = [](int k) { return k == 50 ? 1290.0 : k > 50 && k < 65 ? 1301.0 : 20.0 * k; };
  const auto [never_played, lost] = never_played_and_lost(200, burst);
  EXPECT_EQ(never_played, 13);
  EXPECT_EQ(lost, 13);
  // A repeat of the first packet after the burst is dropped.
  for (const double again : {1301.5, 1310.0, 1330.0}) {
    const auto [missed, counted] = never_played_and_lost(200, burst, [&](int k) { return k == 50 ? again : -1.0; });
    EXPECT_EQ(missed, 13) << "again at " << again;
    EXPECT_EQ(counted, 13) << "again at " << again;
  }

  // A sender that stamps two packets with one time: the second writes over the first, which is lost. A repeat of
  // the first, which would take the place back, is dropped; otherwise the first would be played after being counted,
  // and the second counted too.
  std::multimap<double, Sent> arrivals;
  for (int k = 0; k < 20; ++k) {
    Sent sent = frame(k);
    if (k > 10) ++sent.sequence;
    arrivals.emplace(20.0 * k, sent);
  }
  Sent same_time = frame(10);
  same_time.sequence = 11;
  same_time.value = 99;
  arrivals.emplace(200.5, same_time);
  arrivals.emplace(201, frame(10));
  JitterBuffer buffer;
  EXPECT_THAT(play(buffer, arrivals, 24), testing::StartsWith(". . 1 2 3 4 5 6 7 8 9 10 99 12 13"));
  EXPECT_EQ(buffer.take_lost(), 1);

  // Seeded calls over a bad network: jitter, delay spikes, stalls followed by bursts, and losses, so that packets
  // come too late, overtake the first, are skipped and are written over.
  for (unsigned seed = 0; seed < 200; ++seed) {
    constexpr int frames = 600;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(0, 60);
    std::uniform_real_distribution<double> spike(100, 500);
    std::bernoulli_distribution spiked(0.03);
    std::bernoulli_distribution stalls(0.01);
    std::bernoulli_distribution lose(0.03);
    std::bernoulli_distribution repeated(0.05);
    std::uniform_real_distribution<double> repeat_delay(0, 200);
    std::vector<double> arrival(frames);
    std::vector<double> repeat(frames, -1);
    double stalled_until = 0;
    for (int k = 0; k < frames; ++k) {
      const double sent = 20.0 * k;
      if (stalls(random)) stalled_until = sent + spike(random);
      double at =
          sent < stalled_until ? stalled_until + k / 100.0 : sent + (spiked(random) ? spike(random) : jitter(random));
      if (k > 0 && k < frames - 10 && lose(random)) at = -1;
      arrival[static_cast<size_t>(k)] = k < frames - 10 ? at : sent;  // A loss at the very end is not known yet.
      if (at >= 0 && k < frames - 10 && repeated(random)) repeat[static_cast<size_t>(k)] = at + repeat_delay(random);
    }
    const auto [missed, counted] = never_played_and_lost(
        frames, [&](int k) { return arrival[static_cast<size_t>(k)]; },
        [&](int k) { return repeat[static_cast<size_t>(k)]; });
    EXPECT_EQ(counted, missed) << "seed " << seed;
  }
}

}  // namespace
}  // namespace kelvaron::media
