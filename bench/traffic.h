#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <ctime>

#include "base/time.h"

// What the phones and the floor agree on.

namespace kelvaron::bench {

using Clock = std::chrono::steady_clock;

inline constexpr Duration packet_period = 20ms;
inline constexpr size_t packet_samples = 160;
inline constexpr size_t rtp_header_size = 12;

/// The daemon and the floor send on multiples of this on the monotonic clock.
inline constexpr Duration tick_grid = 5ms;

/// Zero in µ-law.
inline constexpr uint8_t silent_code = 0xff;

using Packet = std::array<uint8_t, rtp_header_size + packet_samples>;

/// The packet at `index` of a µ-law stream, with every sample `code`.
inline Packet rtp_packet(uint64_t index, uint8_t code) {
  const std::array header{htonl(0x8000'0000 | static_cast<uint16_t>(index)),
                          htonl(static_cast<uint32_t>(index * packet_samples)), htonl(1)};
  Packet packet;
  packet.fill(code);
  std::memcpy(packet.data(), header.data(), rtp_header_size);
  return packet;
}

inline timespec to_timespec(Duration length) {
  return {length / 1s, length % 1s / 1ns};
}

inline Duration to_duration(const timespec& length) {
  return length.tv_sec * 1s + length.tv_nsec * 1ns;
}

}  // namespace kelvaron::bench
