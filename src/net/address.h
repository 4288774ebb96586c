#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvaron::net {

/// An IPv4 or IPv6 address. A new one is 0.0.0.0.
class IpAddress {
 public:
  IpAddress() = default;

  /// A literal without brackets.
  static std::optional<IpAddress> parse(std::string_view text);
  /// 4 or 16 bytes in network order.
  static std::optional<IpAddress> from_bytes(std::span<const uint8_t> bytes);
  static IpAddress loopback();

  [[nodiscard]] bool is_v6() const { return v6_; }
  [[nodiscard]] bool is_unspecified() const;
  [[nodiscard]] bool is_loopback() const;
  /// 224.0.0.0/4 or ff00::/8, an IPv4-mapped one included.
  [[nodiscard]] bool is_multicast() const;
  /// 255.255.255.255, the one broadcast address that needs no knowledge of the networks around.
  [[nodiscard]] bool is_broadcast() const;
  [[nodiscard]] std::span<const uint8_t> bytes() const { return {bytes_.data(), v6_ ? 16U : 4U}; }

  /// The IPv4 address inside ::ffff:a.b.c.d, as a dual-stack socket reports it; any other address as it is.
  [[nodiscard]] IpAddress unmapped() const;

  [[nodiscard]] std::string to_string() const;
  /// As the host of a URI: IPv6 in brackets.
  [[nodiscard]] std::string to_host() const;

  auto operator<=>(const IpAddress&) const = default;

 private:
  bool v6_ = false;
  std::array<uint8_t, 16> bytes_{};
};

struct SocketAddress {
  /// "192.0.2.1:5060" or "[2001:db8::1]:5060".
  static std::optional<SocketAddress> parse(std::string_view text);

  /// An IPv4-mapped address comes back as IPv4.
  static std::optional<SocketAddress> from_native(const sockaddr* address);
  /// Returns the length.
  socklen_t to_native(sockaddr_storage& storage) const;

  [[nodiscard]] std::string to_string() const;
  auto operator<=>(const SocketAddress&) const = default;

  IpAddress ip;
  uint16_t port = 0;
};

/// A name or literal with an optional port: "host", "host:5060", "[::1]:5060", "[::1]" or "::1".
struct HostPort {
  static std::optional<HostPort> parse(std::string_view text);

  [[nodiscard]] std::string to_string() const;
  bool operator==(const HostPort&) const = default;

  std::string host;  ///< Without brackets; never empty.
  std::optional<uint16_t> port;
};

}  // namespace kelvaron::net
