#include "sip/stun.h"

#include <algorithm>

namespace kelvaron::sip {
namespace {

using Bytes = std::span<const uint8_t>;

constexpr size_t header_size = 20;
constexpr size_t cookie_offset = 4;  // The cookie and the id that follows it identify the exchange.
constexpr uint16_t binding_success = 0x0101;
constexpr uint16_t mapped_address = 0x0001;
constexpr uint16_t xor_mapped_address = 0x0020;

uint16_t read_u16(Bytes bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

/// RFC 5389 §15.1 and §15.2. `mask` is 16 bytes.
std::optional<net::SocketAddress> read_address(Bytes value, Bytes mask) {
  const bool is_v4 = value.size() == 8 && value[1] == 1;
  const bool is_v6 = value.size() == 20 && value[1] == 2;
  if (!is_v4 && !is_v6) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  const size_t length = value.size() - 4;
  for (size_t i = 0; i < length; ++i) bytes[i] = value[4 + i] ^ mask[i];
  const net::SocketAddress address{*net::IpAddress::from_bytes(std::span(bytes).first(length)),
                                   static_cast<uint16_t>(read_u16(value, 2) ^ read_u16(mask, 0))};
  if (address.ip.is_unspecified() || address.port == 0) return std::nullopt;
  return address;
}

}  // namespace

std::array<uint8_t, 20> stun_binding_request(const StunTransactionId& id) {
  std::array<uint8_t, header_size> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  std::ranges::copy(id, request.end() - id.size());
  return request;
}

std::optional<net::SocketAddress> parse_stun_binding_response(Bytes datagram, const StunTransactionId& id) {
  const auto request = stun_binding_request(id);
  const Bytes identity = std::span(request).subspan(cookie_offset);
  if (datagram.size() < header_size || read_u16(datagram, 0) != binding_success) return std::nullopt;
  if (!std::ranges::equal(datagram.subspan(cookie_offset, identity.size()), identity)) return std::nullopt;

  Bytes attributes = datagram.subspan(header_size);
  attributes = attributes.first(std::min<size_t>(attributes.size(), read_u16(datagram, 2)));
  std::optional<net::SocketAddress> plain;
  while (attributes.size() >= 4) {
    const uint16_t type = read_u16(attributes, 0);
    const size_t length = read_u16(attributes, 2);
    if (length > attributes.size() - 4) break;
    const Bytes value = attributes.subspan(4, length);
    if (type == xor_mapped_address) {
      if (const auto address = read_address(value, identity)) return address;
    } else if (type == mapped_address && !plain) {
      plain = read_address(value, std::array<uint8_t, 16>{});
    }
    attributes = attributes.subspan(std::min(attributes.size(), 4 + (length + 3) / 4 * 4));
  }
  return plain;
}

}  // namespace kelvaron::sip
