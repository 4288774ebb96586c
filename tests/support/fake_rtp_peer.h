#pragma once

#include <memory>
#include <span>
#include <vector>

#include "core/codec.h"
#include "media/rtp_packet.h"
#include "net/address.h"
#include "runtime/spawn.h"

namespace kelvaron::test {

/// The far end of a call's audio, over real UDP. It keeps all RTP that reaches it, from any source, and sends only
/// when told to. Any thread may use it.
class FakeRtpPeer {
 public:
  static constexpr uint8_t telephone_event_payload_type = 101;

  struct Packet {
    media::RtpHeader header;
    std::vector<int16_t> audio;  ///< Decoded by the packet's own payload type; empty unless that is G.711.
    net::SocketAddress from;
  };

  explicit FakeRtpPeer(core::Codec codec = core::Codec::Pcmu,
                       const net::SocketAddress& local = {net::IpAddress::loopback(), 0});
  ~FakeRtpPeer();

  [[nodiscard]] net::SocketAddress address() const;

  /// Where to send from now on. Until it is known nothing is sent.
  void connect(const net::SocketAddress& remote);
  void set_codec(core::Codec codec);

  /// One packet of any length, at once.
  void send_audio(std::span<const int16_t> audio);
  /// One packet with the given numbering and source, which leaves the peer's own as they were.
  void send_audio_as(const media::RtpHeader& header, std::span<const int16_t> audio);
  /// The next 20 ms frames of a tone, at once. A tone of 0 Hz is silence.
  void send_tone(double hertz, size_t frames = 1);
  /// The packets of one key press (RFC 4733), at once.
  void send_key(uint8_t event_code);
  /// Uses up sequence numbers and the time of a frame each, as if that many packets were lost on the way.
  void lose(uint16_t packets);

  /// Sends a frame of the tone every 20 ms of the runtime's clock, so it keeps step with RuntimeTest::advance. Goes on
  /// until the next play, stop_playing or the end of the peer.
  void play(runtime::Loop& loop, double hertz);
  void stop_playing() { player_ = {}; }

  /// What has arrived, including all that was sent over loopback before this call.
  [[nodiscard]] std::vector<Packet> packets() const;
  [[nodiscard]] std::vector<int16_t> audio() const;
  [[nodiscard]] size_t frames_with_tone(double hertz) const;
  void forget_received();

  /// Waits until that many frames hold the tone. The clock must be running.
  [[nodiscard]] bool hears(double hertz, size_t frames = 5) const;

 private:
  struct State;

  std::shared_ptr<State> state_;
  runtime::ScopedTask player_;
};

}  // namespace kelvaron::test
