#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvaron::core {

/// The two G.711 laws: µ-law and A-law.
enum class Codec { Pcmu, Pcma };

/// The encoding name, as in SDP and call records.
constexpr std::string_view to_string(Codec codec) {
  return codec == Codec::Pcmu ? "PCMU" : "PCMA";
}

/// The static RTP payload type (RFC 3551 §6).
constexpr uint8_t payload_type(Codec codec) {
  return codec == Codec::Pcmu ? 0 : 8;
}

constexpr std::optional<Codec> codec_of_payload_type(uint8_t type) {
  if (type == payload_type(Codec::Pcmu)) return Codec::Pcmu;
  if (type == payload_type(Codec::Pcma)) return Codec::Pcma;
  return std::nullopt;
}

}  // namespace kelvaron::core
