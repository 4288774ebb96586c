#include "media/rtp_packetizer.h"

#include "base/random.h"

namespace kelvaron::media {

RtpPacketizer::RtpPacketizer(core::Codec codec)
    : law_(G711::of(codec)),
      next_{.marker = true,
            .payload_type = core::payload_type(codec),
            .sequence = base::random_integer<uint16_t>(),
            .timestamp = base::random_integer<uint32_t>(),
            .ssrc = base::random_integer<uint32_t>()} {}

RtpPacketizer::Packet RtpPacketizer::packetize(const FixedFrame& frame) {
  Packet packet;
  next_.write(std::span(packet).first<RtpHeader::size>());
  std::ranges::transform(frame, packet.begin() + RtpHeader::size, law_.encoder());
  next_.marker = false;
  ++next_.sequence;
  next_.timestamp += frame_samples;
  return packet;
}

}  // namespace kelvaron::media
