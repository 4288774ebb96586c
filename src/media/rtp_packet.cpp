#include "media/rtp_packet.h"

#include "base/byte_order.h"

namespace kelvaron::media {
namespace {

using base::read_big_endian;
using base::write_big_endian;

constexpr uint8_t version_mask = 0xc0;
constexpr uint8_t version_2 = 0x80;
constexpr uint8_t padding_bit = 0x20;
constexpr uint8_t extension_bit = 0x10;
constexpr uint8_t csrc_count_mask = 0x0f;
constexpr uint8_t marker_bit = 0x80;
constexpr size_t word_size = 4;

constexpr bool is_rtcp(uint8_t second_octet) {
  return second_octet >= 192 && second_octet <= 223;
}

}  // namespace

void RtpHeader::write(std::span<uint8_t, size> bytes) const {
  bytes[0] = version_2;
  bytes[1] = payload_type | (marker ? marker_bit : 0);
  write_big_endian(bytes.subspan(2), sequence);
  write_big_endian(bytes.subspan(4), timestamp);
  write_big_endian(bytes.subspan(8), ssrc);
}

std::optional<RtpPacket> RtpPacket::parse(std::span<const uint8_t> datagram) {
  if (datagram.size() < RtpHeader::size) return std::nullopt;
  const uint8_t flags = datagram[0];
  if ((flags & version_mask) != version_2 || is_rtcp(datagram[1])) return std::nullopt;

  size_t header_size = RtpHeader::size + word_size * (flags & csrc_count_mask);
  if ((flags & extension_bit) != 0) {
    if (datagram.size() < header_size + word_size) return std::nullopt;
    header_size += word_size + word_size * read_big_endian<uint16_t>(datagram.subspan(header_size + 2));
  }
  const bool padded = (flags & padding_bit) != 0;
  const size_t padding = padded ? datagram.back() : 0;  // Counts its own octet.
  if ((padded && padding == 0) || datagram.size() < header_size + padding) return std::nullopt;

  return RtpPacket{
      .header = {.marker = (datagram[1] & marker_bit) != 0,
                 .payload_type = static_cast<uint8_t>(datagram[1] & ~marker_bit),
                 .sequence = read_big_endian<uint16_t>(datagram.subspan(2)),
                 .timestamp = read_big_endian<uint32_t>(datagram.subspan(4)),
                 .ssrc = read_big_endian<uint32_t>(datagram.subspan(8))},
      .payload = datagram.subspan(header_size, datagram.size() - header_size - padding),
  };
}

}  // namespace kelvaron::media
