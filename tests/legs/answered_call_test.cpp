#include <map>
#include <random>

#include "legs/leg_fixture.h"
#include "media/g711.h"
#include "support/temp_dir.h"
#include "support/tone.h"

namespace kelvaron::legs {
namespace {

using testing::HasSubstr;
using testing::Optional;

/// Returns once the daemon has read what the agent has said so far. The speech comes over a socket, which the stopped
/// clock does not wait for; the answer to a tool call behind it is sent only once the speech has been read. These
/// calls have no transfers, so the tool is refused and changes nothing.
void await_read(const test::FakeAiSession& agent) {
  agent.call_tool("read", "transfer_call");
  agent.next_tool_reply();
}

using AnsweredCall = EitherDirection;
INSTANTIATE_TEST_SUITE_P(, AnsweredCall, both_directions, testing::PrintToStringParamName());

TEST_P(AnsweredCall, CarriesAudioBothWaysAndRecordsTheConversation) {
  Call call = connect(GetParam(), agent_);
  const FakeAiSession agent = service_.next_session();
  EXPECT_THAT(agent.instructions(), HasSubstr("Be brief."));
  EXPECT_EQ(firewall_->open.lock()->size(), 1);

  phone_.play(loop(), phone_tone);
  advance(100ms);
  agent.transcribe_caller("Hello?");
  agent.speak_tone(agent_tone, 30s);
  ASSERT_TRUE(
      pass_until([&] { return phone_.frames_with_tone(agent_tone) >= 10 && agent.frames_heard(phone_tone) >= 10; }));

  agent.interrupt();
  ASSERT_TRUE(pass_until([&] { return log_.contains("barge-in: purge du playout"); }));
  advance(60ms);
  const size_t heard = phone_.frames_with_tone(agent_tone);
  advance(200ms);
  EXPECT_EQ(phone_.frames_with_tone(agent_tone), heard);

  EXPECT_EQ(call.remote.hang_up().status, 200);
  const LegMetrics record = call.outcome();
  EXPECT_EQ(record.released_by, pick("caller", "callee"));
  EXPECT_EQ(record.codec, "PCMA");
  EXPECT_GE(record.rtp_in, 10);
  EXPECT_EQ(record.rtp_out, phone_.packets().size());
  EXPECT_THAT(record.ttft_ms, Optional(testing::Ge(100)));
  EXPECT_THAT(record.transcript, Optional(HasSubstr("USER: Hello?")));
  EXPECT_EQ(record.tool_results, std::nullopt);
  EXPECT_EQ(call.remote.count("BYE"), 0);
  const sip::SipCounters& counters = engine().counters();
  EXPECT_EQ(call.inbound ? counters.inbound_answered : counters.outbound_answered, 1);
  EXPECT_EQ(call.inbound ? counters.inbound_ended : counters.outbound_ended, 1);
}

TEST_P(AnsweredCall, EachReasonToEndSendsOneByeAndNamesItself) {
  struct Case {
    std::string_view released_by;
    std::optional<Duration> rtp_timeout;
    std::function<void(Call&, const FakeAiSession&)> cause;
  };
  const Case cases[] = {
      {"agent_tool", {}, [](Call&, const auto& agent) { agent.call_tool("1", "end_call"), agent.next_tool_reply(); }},
      {"watchdog_silence", {}, [](Call&, const auto& agent) { agent.vanish(); }},
      {"watchdog_silence",
       {},
       [&](Call&, const auto& agent) {
         phone_.send_tone(0);
         ASSERT_TRUE(pass_until([&] { return !agent.heard().empty(); }));
         runtime::clock_control::skip(silence_limit);
       }},
      {"watchdog_rtp", 2s, [&](Call&, const auto&) { advance(2s); }},
      {pick("caller", "callee"), {}, [&](Call& call, const auto&) { start(call.hangup()), start(call.hangup()); }},
  };
  for (const auto& [released_by, rtp_timeout, cause] : cases) {
    SCOPED_TRACE(released_by);
    agent_.rtp_timeout = rtp_timeout;
    Call call = connect(GetParam(), agent_);
    cause(call, service_.next_session());
    const test::SipText bye = await_request(call.remote, "BYE");
    const LegMetrics record = call.outcome();
    EXPECT_EQ(record.released_by, released_by);
    EXPECT_EQ(record.ttft_ms, std::nullopt);
    EXPECT_EQ(record.tool_results.value_or("").contains("end_call"), released_by == "agent_tool");
    run(call.hangup());
    EXPECT_EQ(trunk_.count([&](const auto& sent) { return sent.call_id == bye.call_id && sent.cseq > bye.cseq; }), 0);
    expect_nothing_left();
  }
}

TEST_P(AnsweredCall, IsHungUpWhenItsHandleIsDropped) {
  FakeCall remote = connect(GetParam(), agent_).remote;
  remote.expect_bye();
  EXPECT_TRUE(logs(pick("inbound call ended", "outbound call ended")));
}

TEST_P(AnsweredCall, NamesOnlyAPortThatItHoldsAndSoSkipsOneThatAnotherProgramHas) {
  std::optional<net::UdpSocket> squatter = net::UdpSocket::bind({config_.bind_ip, ports_[0]}).value();
  Call call = connect(GetParam(), std::nullopt);
  EXPECT_EQ(our_rtp_.port, ports_[2]);
  phone_.play(loop(), phone_tone);
  ASSERT_TRUE(pass_until([&] { return phone_.frames_with_tone(phone_tone) >= 10; }));
  EXPECT_EQ(engine().rtp_ports_available(), 0) << "the held pair is out of the pool";
  call.remote.hang_up();
  EXPECT_EQ(call.outcome().released_by, pick("caller", "callee"));
  // The call's pair comes back once its media's socket has closed, which may be a moment after the outcome.
  EXPECT_TRUE(test::eventually([&] { return engine().rtp_ports_available() == 1; }))
      << "the held pair stays out of the pool";
  squatter.reset();
  advance(media::RtpPortPool::busy_retry);
  EXPECT_EQ(engine().rtp_ports().allocate().value().rtp_port(), ports_[0]) << "it is tried again later";
}

TEST_P(AnsweredCall, EchoesWithoutAnAgentOrABackendForIt) {
  agent_.backend = "unheard-of";
  for (const auto& context : {std::optional<AiCallContext>(), std::optional(agent_)}) {
    Call call = connect(GetParam(), context);
    phone_.play(loop(), phone_tone);
    ASSERT_TRUE(pass_until([&] { return phone_.frames_with_tone(phone_tone) >= 10; }));
    call.remote.hang_up();
    EXPECT_EQ(call.outcome().transcript, std::nullopt);
    EXPECT_EQ(log_.contains(pick("falling back to echo", "repli en echo")), context.has_value());
  }
  EXPECT_EQ(service_.sessions_seen(), 0);
}

TEST_P(AnsweredCall, EchoesAJitteryLossyCallerFrameByFrameInTime) {
  Call call = connect(GetParam(), std::nullopt);
  // Each frame holds one level throughout, which the caller's law carries exactly.
  const media::G711& law = media::G711::of(core::Codec::Pcma);
  std::map<int16_t, int> labels;
  for (int code = 0; code < 256 && labels.size() < 100; ++code) {
    if (const int16_t level = law.decode(static_cast<uint8_t>(code)); std::abs(level) >= 500) labels.emplace(level, 0);
  }
  std::vector<int16_t> levels;
  for (auto& [level, label] : labels) {
    label = static_cast<int>(levels.size());
    levels.push_back(level);
  }

  // Seeded: 0 to 40 ms late, so that packets overtake each other, and 5% lost.
  constexpr int frames = 200;
  std::mt19937 random(5);
  std::uniform_int_distribution<int> delay_ms(0, 40);
  std::bernoulli_distribution lose(0.05);
  std::multimap<int, int> plan;  // Frames by the millisecond of their coming.
  std::vector<int> expected;
  for (int k = 0; k < frames; ++k) {
    if (k > 0 && k < frames - 5 && lose(random)) continue;
    plan.emplace(20 * k + (k == 0 ? 0 : delay_ms(random)), k);
    expected.push_back(k);
  }
  auto next = plan.begin();
  for (int ms = 0; ms < 20 * frames + 400; ms += 2) {
    for (; next != plan.end() && next->first <= ms; ++next) {
      const int k = next->second;
      phone_.send_audio_as({.payload_type = 8,
                            .sequence = static_cast<uint16_t>(60000 + k),
                            .timestamp = static_cast<uint32_t>(media::frame_samples * k),
                            .ssrc = 0x5e4d},
                           std::vector<int16_t>(media::frame_samples, levels[k % levels.size()]));
    }
    advance(2ms);
  }

  // What came back, frame by frame: the label of a frame heard whole, -1 for anything else.
  std::vector<int> echoed;
  for (const auto& packet : phone_.packets()) {
    const auto& audio = packet.audio;
    const bool whole = !audio.empty() && std::ranges::all_of(audio, [&](int16_t sample) { return sample == audio[0]; });
    echoed.push_back(whole && labels.contains(audio[0]) ? labels.at(audio[0]) : -1);
  }
  // From the first on, each in its place: in order, once, and a lost frame's place filled rather than closed up.
  const auto first = std::ranges::find(echoed, 0);
  ASSERT_GE(echoed.end() - first, frames);
  std::vector<int> expected_echo(frames, -1);
  for (const int k : expected) expected_echo[k] = k % static_cast<int>(levels.size());
  EXPECT_EQ(std::vector(first, first + frames), expected_echo);
  call.remote.hang_up();
}

TEST_P(AnsweredCall, PlaysTheBackgroundNoiseThatItAsksFor) {
  const test::TempDir assets;
  std::string hum;
  for (const int16_t sample : test::tone(600, 8000))
    hum += static_cast<char>(media::G711::of(core::Codec::Pcmu).encode(sample));
  config_.noise = media::NoiseBank::load({{"hum", assets.write("hum.ulaw", hum)}});
  agent_.audio = {.background_noise = "hum", .activity_noise = "not-loaded"};

  Call call = connect(GetParam(), agent_);
  advance(200ms);
  EXPECT_NEAR(test::tone_level(phone_.audio(), 600), 0.15 * test::tone_amplitude, 100);
  call.remote.hang_up();
}

/// An agent whose end is seen halfway: it has stopped the pump, but not yet set its flag.
class HalfEndedBackend : public ai::AiBackend {
 public:
  Task<ai::AiResult<ai::AiSession>> open_session(ai::AiSessionRequest request) const override {
    ai::AiSession session{.events = runtime::channel<ai::AiEvent>(1).second};
    if (request.objectives) session.release_reason.set({ai::ReleaseReason::Kind::AgentTool});
    co_return session;
  }
};

TEST_P(AnsweredCall, AStoppedPumpIsBlamedOnTheAgentOnlyWhenItLeftAReason) {
  backends_.register_backend("half", std::make_shared<HalfEndedBackend>());
  for (const auto& objectives : {std::optional<std::string>("hang up"), std::optional<std::string>()}) {
    Call call = connect(GetParam(), AiCallContext{.backend = "half", .objectives = objectives});
    call.remote.expect_bye();
    EXPECT_EQ(call.outcome().released_by, objectives ? "agent_tool" : pick("caller", "callee"));
    EXPECT_EQ(log_.contains("media pump ended unexpectedly"), !objectives);
  }
}

/// The places where the stream's numbering jumps, as (packets, samples) of each jump, over packets in order.
std::vector<std::pair<uint16_t, uint32_t>> jumps_in(const std::vector<test::FakeRtpPeer::Packet>& packets) {
  std::vector<std::pair<uint16_t, uint32_t>> jumps;
  for (size_t i = 1; i < packets.size(); ++i) {
    const auto sequence = static_cast<uint16_t>(packets[i].header.sequence - packets[i - 1].header.sequence);
    const uint32_t samples = packets[i].header.timestamp - packets[i - 1].header.timestamp;
    EXPECT_EQ(packets[i].header.ssrc, packets[0].header.ssrc);
    if (sequence != 1 || samples != media::frame_samples) jumps.emplace_back(sequence, samples);
  }
  return jumps;
}

TEST_P(AnsweredCall, SendsNothingWhileOnHoldAndResumesOnTheSameTimeline) {
  constexpr double said_on_hold = 700;
  Call call = connect(GetParam(), agent_);
  const FakeAiSession agent = service_.next_session();
  agent.speak_tone(agent_tone, 200ms);
  ASSERT_TRUE(pass_until([&] { return phone_.frames_with_tone(agent_tone) >= 5; }));

  const auto offer_hold = [&](std::string hold) {
    return [&call, hold] { EXPECT_EQ(call.remote.request("INVITE", {}, hold).status, 200); };
  };
  // Asked for an offer, the daemon makes one, and the telephone's answer in the ACK holds the call.
  const auto answer_hold = [&] {
    const test::SipText reinvite = call.remote.make("INVITE");
    call.remote.send(reinvite);
    const test::SipText offer = call.remote.final_response_to(reinvite, phone_sdp("inactive"));
    EXPECT_EQ(offer.status, 200);
    EXPECT_THAT(offer.body, HasSubstr("a=sendrecv"));
    // Answered only once the ACK before it has been read.
    EXPECT_EQ(call.remote.request("OPTIONS").status, 200);
  };
  const std::pair<std::function<void()>, std::string_view> holds[] = {
      {offer_hold(phone_sdp("sendonly")), "sendrecv"},
      {offer_hold(phone_sdp("inactive")), "recvonly"},
      {offer_hold(test::sdp_text({net::IpAddress::parse("0.0.0.0").value(), phone_.address().port}, "8")), "recvonly"},
      {answer_hold, "sendrecv"},
  };
  for (const auto& [hold, resume] : holds) {
    hold();
    agent.speak_tone(said_on_hold, 400ms);
    await_read(agent);  // So that it is played into the hold.
    advance(1s);
    EXPECT_EQ(call.remote.request("INVITE", {}, phone_sdp(resume)).status, 200);
    const size_t heard = phone_.frames_with_tone(agent_tone);
    agent.speak_tone(agent_tone, 200ms);
    ASSERT_TRUE(pass_until([&] { return phone_.frames_with_tone(agent_tone) >= heard + 5; }));
  }
  EXPECT_EQ(phone_.frames_with_tone(said_on_hold), 0) << "what the agent said on hold was kept for later";
  // Each hold leaves one jump of at least its second in the time stamps while the sequence numbers, which count
  // packets sent, go on by one; the first packet after it begins a talkspurt.
  const auto packets = phone_.packets();
  const auto jumps = jumps_in(packets);
  ASSERT_EQ(jumps.size(), std::size(holds));
  for (const auto& [sequence, samples] : jumps) {
    EXPECT_EQ(sequence, 1);
    EXPECT_GE(samples, 50 * media::frame_samples);
    EXPECT_EQ(samples % media::frame_samples, 0);
  }
  EXPECT_EQ(std::ranges::count_if(packets, [](const auto& packet) { return packet.header.marker; }),
            std::size(holds) + 1);
  call.remote.hang_up();
  EXPECT_EQ(call.outcome().rtp_out, phone_.packets().size());
}

// Inbound, the INVITE's offer holds the call; outbound, the answer in the 200 does.
TEST_P(AnsweredCall, SendsNothingToATelephoneThatHoldsFromTheStart) {
  for (const std::string_view direction : {"sendonly", "inactive"}) {
    SCOPED_TRACE(direction);
    first_direction_ = direction;
    Call call = connect(GetParam(), agent_);
    const FakeAiSession agent = service_.next_session();
    agent.speak_tone(agent_tone, 400ms);
    await_read(agent);
    advance(1s);
    EXPECT_EQ(phone_.packets().size(), 0);
    EXPECT_EQ(call.remote.request("INVITE", {}, phone_sdp()).status, 200);
    agent.speak_tone(agent_tone, 200ms);
    ASSERT_TRUE(pass_until([&] { return phone_.frames_with_tone(agent_tone) >= 5; }));
    call.remote.hang_up();
    std::ignore = call.outcome();
  }
}

/// An address of this machine that the telephone announces, and does not send from.
const net::SocketAddress elsewhere = net::SocketAddress::parse("127.0.0.50:4000").value();

TEST_P(AnsweredCall, WhereTheSdpNamesNoAddressOnlyTheSipPeerMayLatch) {
  test::FakeRtpPeer stranger(core::Codec::Pcma, net::SocketAddress::parse("127.0.0.9:0").value());
  const net::SocketAddress cases[] = {net::SocketAddress::parse("0.0.0.0:4000").value(), elsewhere};
  for (const net::SocketAddress& announced : cases) {
    SCOPED_TRACE(announced.to_string());
    announced_rtp_ = announced;
    Call call = connect(GetParam(), std::nullopt);
    stranger.connect(our_rtp_);
    stranger.play(loop(), 700);
    advance(200ms);
    phone_.play(loop(), phone_tone);
    if (announced.ip.is_unspecified()) {
      ASSERT_TRUE(pass_until([&] { return phone_.frames_with_tone(phone_tone) >= 10; }));
    } else {
      advance(1s);
      EXPECT_EQ(phone_.packets().size(), 0);
    }
    EXPECT_EQ(stranger.packets().size(), 0);
    EXPECT_EQ(phone_.frames_with_tone(700), 0);
    EXPECT_TRUE(log_.contains("expected=127.0.0.1"));
    stranger.stop_playing();
    phone_.stop_playing();
    call.remote.hang_up();
    std::ignore = call.outcome();
  }
}

TEST_P(AnsweredCall, APolicyAlsoLatchesToTheSipPeerWhateverTheSdpSays) {
  config_.media.latch_policy = core::LatchPolicy::SdpOrSipIp;
  test::FakeRtpPeer stranger(core::Codec::Pcma, net::SocketAddress::parse("127.0.0.9:0").value());
  announced_rtp_ = elsewhere;
  Call call = connect(GetParam(), std::nullopt);
  stranger.connect(our_rtp_);
  stranger.play(loop(), 700);
  advance(200ms);
  phone_.play(loop(), phone_tone);
  ASSERT_TRUE(pass_until([&] { return phone_.frames_with_tone(phone_tone) >= 10; }));
  EXPECT_EQ(stranger.packets().size(), 0);
  EXPECT_EQ(phone_.frames_with_tone(700), 0);
  call.remote.hang_up();
}

}  // namespace
}  // namespace kelvaron::legs
