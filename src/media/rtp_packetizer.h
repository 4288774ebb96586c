#pragma once

#include <array>

#include "media/audio_frame.h"
#include "media/g711.h"
#include "media/rtp_packet.h"

namespace kelvaron::media {

/// Makes the packets of one outgoing stream, with a random SSRC and random starting values (RFC 3550 §5.1).
class RtpPacketizer {
 public:
  using Packet = std::array<uint8_t, RtpHeader::size + frame_samples>;

  explicit RtpPacketizer(core::Codec codec);

  Packet packetize(const FixedFrame& frame);

  /// Frame periods in which nothing was sent. The time stamp follows the clock; the peer sees no lost packet.
  void skip(uint64_t frames) { next_.timestamp += static_cast<uint32_t>(frames * frame_samples); }

  /// A frame period in which the peer asked for nothing. The sequence number counts packets sent (RFC 3550 §5.1), so
  /// only the time stamp moves on, and the first packet sent again begins a talkspurt (RFC 3551 §4.1).
  void withhold() {
    skip(1);
    next_.marker = true;
  }

 private:
  const G711& law_;
  RtpHeader next_;
};

}  // namespace kelvaron::media
