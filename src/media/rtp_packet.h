#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kelvaron::media {

/// The fixed header of RFC 3550 §5.1.
struct RtpHeader {
  static constexpr size_t size = 12;

  /// Without padding, extension or contributing sources.
  void write(std::span<uint8_t, size> bytes) const;

  bool operator==(const RtpHeader&) const = default;

  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;  ///< In samples.
  uint32_t ssrc = 0;
};

struct RtpPacket {
  /// Nothing unless the datagram is RTP version 2 and all its lengths fit. RTCP is refused (RFC 5761 §4).
  static std::optional<RtpPacket> parse(std::span<const uint8_t> datagram);

  RtpHeader header;
  std::span<const uint8_t> payload;  ///< Within the datagram, without the padding.
};

}  // namespace kelvaron::media
