#include "support/fake_rtp_peer.h"

#include "base/byte_order.h"
#include "base/text.h"
#include "media/audio_frame.h"
#include "media/g711.h"
#include "support/runtime_test.h"
#include "support/tone.h"
#include "support/udp_listener.h"

namespace kelvaron::test {

using media::frame_samples;
using media::G711;
using media::RtpHeader;

struct FakeRtpPeer::State {
  State(core::Codec law, const net::SocketAddress& local)
      : codec(law), listener(local, [this](std::string_view datagram, const net::SocketAddress& from) {
          receive(base::as_bytes(datagram), from);
        }) {}

  static Task<> play(std::shared_ptr<State> self, double hertz) {
    for (runtime::Interval ticks(runtime::now(), media::frame_period);;) {
      const runtime::Tick tick = co_await ticks;
      self->send_tone(hertz, 1 + std::min<uint64_t>(tick.skipped, 10));
    }
  }

  void send(uint8_t payload_type, std::span<const uint8_t> payload) {
    const std::lock_guard lock(mutex);
    if (!remote) return;
    next.payload_type = payload_type;
    std::vector<uint8_t> datagram(RtpHeader::size);
    next.write(std::span(datagram).first<RtpHeader::size>());
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    listener.send(base::as_text(datagram), *remote);  // A firewall may refuse it.
    ++next.sequence;
  }

  void send_audio(std::span<const int16_t> audio) {
    const std::lock_guard lock(mutex);
    std::vector<uint8_t> payload(audio.size());
    std::ranges::transform(audio, payload.begin(), G711::of(codec).encoder());
    send(core::payload_type(codec), payload);
    next.timestamp += static_cast<uint32_t>(audio.size());
  }

  void send_tone(double hertz, size_t frames) {
    const std::lock_guard lock(mutex);
    for (size_t i = 0; i < frames; ++i) send_audio(tone(hertz, frame_samples, media::sample_rate, next.timestamp));
  }

  /// Runs under the listener's lock, which also guards `received`.
  void receive(std::span<const uint8_t> datagram, const net::SocketAddress& from) {
    const auto packet = media::RtpPacket::parse(datagram);
    if (!packet) return;
    received.push_back({.header = packet->header, .from = from});
    if (const auto law = core::codec_of_payload_type(packet->header.payload_type)) {
      std::ranges::transform(packet->payload, std::back_inserter(received.back().audio), G711::of(*law).decoder());
    }
  }

  std::recursive_mutex mutex;  ///< Guards what is sent: the codec, the remote and the next header.
  core::Codec codec;
  std::optional<net::SocketAddress> remote;
  RtpHeader next{.sequence = 65530, .ssrc = 0x7e57};  // Every call soon sees the sequence number wrap.
  std::vector<Packet> received;
  UdpListener listener;
};

FakeRtpPeer::FakeRtpPeer(core::Codec codec, const net::SocketAddress& local)
    : state_(std::make_shared<State>(codec, local)) {}

FakeRtpPeer::~FakeRtpPeer() = default;

net::SocketAddress FakeRtpPeer::address() const {
  return state_->listener.address();
}

void FakeRtpPeer::connect(const net::SocketAddress& remote) {
  const std::lock_guard lock(state_->mutex);
  state_->remote = remote;
}

void FakeRtpPeer::set_codec(core::Codec codec) {
  const std::lock_guard lock(state_->mutex);
  state_->codec = codec;
}

void FakeRtpPeer::send_audio(std::span<const int16_t> audio) {
  state_->send_audio(audio);
}

void FakeRtpPeer::send_audio_as(const media::RtpHeader& header, std::span<const int16_t> audio) {
  const std::lock_guard lock(state_->mutex);
  const RtpHeader own = std::exchange(state_->next, header);
  state_->send_audio(audio);
  state_->next = own;
}

void FakeRtpPeer::send_tone(double hertz, size_t frames) {
  state_->send_tone(hertz, frames);
}

void FakeRtpPeer::send_key(uint8_t event_code) {
  constexpr uint8_t end_bit = 0x80;
  constexpr uint16_t length = 3 * frame_samples;
  const std::lock_guard lock(state_->mutex);
  for (const uint16_t so_far : std::array<uint16_t, 5>{frame_samples, 2 * frame_samples, length, length, length}) {
    std::array<uint8_t, 4> payload{event_code, so_far == length ? end_bit : uint8_t{0}};
    base::write_big_endian(std::span(payload).subspan(2), so_far);
    state_->send(telephone_event_payload_type, payload);
  }
  state_->next.timestamp += length;
}

void FakeRtpPeer::lose(uint16_t packets) {
  const std::lock_guard lock(state_->mutex);
  state_->next.sequence += packets;
  state_->next.timestamp += packets * uint32_t{frame_samples};
}

void FakeRtpPeer::play(runtime::Loop& loop, double hertz) {
  player_ = runtime::spawn_on(loop, State::play(state_, hertz));
}

std::vector<FakeRtpPeer::Packet> FakeRtpPeer::packets() const {
  const auto lock = state_->listener.lock();
  return state_->received;
}

std::vector<int16_t> FakeRtpPeer::audio() const {
  std::vector<int16_t> all;
  for (const Packet& packet : packets()) all.insert(all.end(), packet.audio.begin(), packet.audio.end());
  return all;
}

size_t FakeRtpPeer::frames_with_tone(double hertz) const {
  return test::frames_with_tone(audio(), hertz);
}

void FakeRtpPeer::forget_received() {
  const auto lock = state_->listener.lock();
  state_->received.clear();
}

bool FakeRtpPeer::hears(double hertz, size_t frames) const {
  return eventually([&] { return frames_with_tone(hertz) >= frames; });
}

}  // namespace kelvaron::test
