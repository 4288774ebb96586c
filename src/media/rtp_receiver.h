#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/config.h"
#include "media/audio_frame.h"
#include "media/repeated_warning.h"
#include "media/sequence_tracker.h"
#include "media/telephone_event.h"
#include "net/address.h"

namespace kelvaron::media {

/// Makes frames and key presses of the datagrams that reach a call's RTP port. Anyone can send to that port, so it
/// latches to one source and hears no other from then on, but for the very address of the SDP: a port is reused at
/// once, so the first packet may be a straggler of the previous call, from the same gateway. It does no I/O.
class RtpReceiver {
 public:
  struct Settings {
    std::string call_id;
    net::SocketAddress sdp_address;  ///< Its IP is unspecified when the remote SDP gave none.
    core::LatchPolicy latch_policy = core::LatchPolicy::SdpIp;
    std::optional<uint8_t> telephone_event_payload_type;
  };

  explicit RtpReceiver(Settings settings) : settings_(std::move(settings)) {}

  /// True when the datagram is RTP from the peer, whatever it carries. Take what it yields before the next.
  bool receive(std::span<const uint8_t> datagram, const net::SocketAddress& from);

  /// The next frame_samples of audio, whatever the length of the peer's packets.
  std::optional<AudioFrame> take_frame();
  std::optional<TelephoneEvent> take_event() { return std::exchange(event_, std::nullopt); }
  uint64_t take_lost() { return sequence_.take_lost(); }

  /// No more will come: the gaps that are still open become losses.
  void end_stream() { sequence_.end_stream(); }

  [[nodiscard]] const std::optional<net::SocketAddress>& latched_source() const { return source_; }

 private:
  bool try_latch(const RtpHeader& header, const net::SocketAddress& from);
  void follow_ssrc(uint32_t ssrc);
  void decode_audio(core::Codec codec, std::span<const uint8_t> payload);

  Settings settings_;
  std::optional<net::SocketAddress> source_;
  uint32_t ssrc_ = 0;
  SequenceTracker sequence_;
  TelephoneEventDecoder events_;
  std::optional<TelephoneEvent> event_;
  std::vector<int16_t> samples_;  // Decoded and not yet taken.
  RepeatedWarning unexpected_source_;
  RepeatedWarning ssrc_change_;
};

}  // namespace kelvaron::media
