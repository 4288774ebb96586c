#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "core/config.h"
#include "media/audio_frame.h"
#include "media/jitter_buffer.h"
#include "media/repeated_warning.h"
#include "media/telephone_event.h"
#include "net/address.h"

namespace kelvaron::media {

/// Makes a stream of frames and key presses of the datagrams that reach a call's RTP port. Anyone can send to that
/// port, so it latches to one source and hears no other from then on, but for the very address of the SDP: a port is
/// reused at once, so the first packet may be a straggler of the previous call, from the same gateway. Which source
/// may latch is the policy's choice (core::LatchPolicy). It does no I/O.
class RtpReceiver {
 public:
  struct Settings {
    std::string call_id;
    net::SocketAddress sdp_address;  ///< Its IP is unspecified when the remote SDP gave none.
    core::LatchPolicy latch_policy = core::LatchPolicy::SdpIp;
    net::IpAddress sip_peer_ip;  ///< Where the call's SIP came from.
    std::optional<uint8_t> telephone_event_payload_type;
  };

  explicit RtpReceiver(Settings settings) : settings_(std::move(settings)) {}

  /// True when the datagram is RTP from the peer, whatever it carries. Take its key press before the next.
  bool receive(std::span<const uint8_t> datagram, const net::SocketAddress& from);

  /// The audio of one frame period, whatever the length of the peer's packets: called once a tick, from the first
  /// packet of the stream on (a key press or comfort noise too), it gives a frame each time.
  std::optional<AudioFrame> take_frame() { return jitter_.pull(); }
  std::optional<TelephoneEvent> take_event() { return std::exchange(event_, std::nullopt); }
  /// Drops the caller's audio that has come and not been played.
  void flush_audio() { jitter_.flush(); }
  /// The packets of audio that were never played, since the last call.
  uint64_t take_lost() { return jitter_.take_lost(); }
  /// The peer held the call since its last packet, or holds it still: a gap before the next is no loss.
  void pardon_next_gap() { jitter_.pardon_next_gap(); }
  /// Once the stream has ended, the frames of the audio that came and was not played yet, one a call.
  std::optional<AudioFrame> take_remaining_frame() { return jitter_.pull_remaining(); }

  [[nodiscard]] const std::optional<net::SocketAddress>& latched_source() const { return source_; }

 private:
  bool try_latch(const RtpHeader& header, const net::SocketAddress& from);
  /// The latching policy's verdict on a source's address. The address of the SDP alone is no check when it is
  /// unspecified: a stranger who guessed the port would have the call's audio.
  [[nodiscard]] bool may_latch(const net::IpAddress& source) const;
  /// The address that the policy names first, for the log.
  [[nodiscard]] const net::IpAddress& expected_ip() const;
  void follow_ssrc(uint32_t ssrc);
  void decode_audio(core::Codec codec, const RtpPacket& packet);

  Settings settings_;
  std::optional<net::SocketAddress> source_;
  uint32_t ssrc_ = 0;
  std::optional<uint32_t> previous_ssrc_;  // Whose stragglers are no change of source.
  JitterBuffer jitter_;
  TelephoneEventDecoder events_;
  std::optional<TelephoneEvent> event_;
  RepeatedWarning unexpected_source_;
  RepeatedWarning ssrc_change_;
};

}  // namespace kelvaron::media
