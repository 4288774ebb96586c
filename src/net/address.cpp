#include "net/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace kelvaron::net {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  IpAddress address;
  address.v6_ = text.contains(':');
  if (text.contains('\0')) return std::nullopt;
  if (inet_pton(address.v6_ ? AF_INET6 : AF_INET, std::string(text).c_str(), address.bytes_.data()) != 1) {
    return std::nullopt;
  }
  return address;
}

std::optional<IpAddress> IpAddress::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  IpAddress address;
  address.v6_ = bytes.size() == 16;
  std::ranges::copy(bytes, address.bytes_.begin());
  return address;
}

IpAddress IpAddress::loopback() {
  return *from_bytes(std::array<uint8_t, 4>{127, 0, 0, 1});
}

bool IpAddress::is_unspecified() const {
  return bytes_ == decltype(bytes_){};
}

bool IpAddress::is_loopback() const {
  return v6_ ? std::ranges::equal(bytes_, in6addr_loopback.s6_addr) : bytes_[0] == 127;
}

bool IpAddress::is_multicast() const {
  const IpAddress plain = unmapped();
  return plain.v6_ ? plain.bytes_[0] == 0xff : (plain.bytes_[0] & 0xf0) == 0xe0;
}

bool IpAddress::is_broadcast() const {
  const IpAddress plain = unmapped();
  return !plain.v6_ && std::ranges::all_of(plain.bytes(), [](uint8_t byte) { return byte == 0xff; });
}

IpAddress IpAddress::unmapped() const {
  constexpr std::array<uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return v6_ && std::ranges::equal(bytes().first(12), prefix) ? *from_bytes(bytes().last(4)) : *this;
}

std::string IpAddress::to_string() const {
  std::array<char, INET6_ADDRSTRLEN> text{};
  return inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), text.data(), text.size());
}

std::string IpAddress::to_host() const {
  return HostPort{.host = to_string()}.to_string();
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  const auto parts = HostPort::parse(text);
  if (!parts || !parts->port) return std::nullopt;
  const auto ip = IpAddress::parse(parts->host);
  if (!ip) return std::nullopt;
  return SocketAddress{*ip, *parts->port};
}

std::optional<SocketAddress> SocketAddress::from_native(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return SocketAddress{*IpAddress::from_bytes({reinterpret_cast<const uint8_t*>(&v4->sin_addr), 4}),
                         ntohs(v4->sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return SocketAddress{IpAddress::from_bytes(v6->sin6_addr.s6_addr)->unmapped(), ntohs(v6->sin6_port)};
  }
  return std::nullopt;
}

socklen_t SocketAddress::to_native(sockaddr_storage& storage) const {
  if (ip.is_v6()) {
    sockaddr_in6 v6{.sin6_family = AF_INET6, .sin6_port = htons(port)};
    std::memcpy(&v6.sin6_addr, ip.bytes().data(), sizeof v6.sin6_addr);
    std::memcpy(&storage, &v6, sizeof v6);
    return sizeof v6;
  }
  sockaddr_in v4{.sin_family = AF_INET, .sin_port = htons(port)};
  std::memcpy(&v4.sin_addr, ip.bytes().data(), sizeof v4.sin_addr);
  std::memcpy(&storage, &v4, sizeof v4);
  return sizeof v4;
}

std::string SocketAddress::to_string() const {
  return fmt::format("{}:{}", ip.to_host(), port);
}

std::optional<HostPort> HostPort::parse(std::string_view text) {
  if (IpAddress::parse(text)) return HostPort{.host = std::string(text)};

  const bool bracketed = text.starts_with('[');
  const size_t host_end = std::min(text.find(bracketed ? ']' : ':'), text.size());
  if (bracketed && host_end == text.size()) return std::nullopt;
  HostPort parts{.host = std::string(bracketed ? text.substr(1, host_end - 1) : text.substr(0, host_end))};
  if (parts.host.empty() || (bracketed && !IpAddress::parse(parts.host).value_or(IpAddress()).is_v6())) {
    return std::nullopt;
  }

  const std::string_view rest = text.substr(bracketed ? host_end + 1 : host_end);
  if (rest.empty()) return parts;
  if (rest.starts_with(':') && base::is_all_digits(rest.substr(1)))
    parts.port = base::parse_integer<uint16_t>(rest.substr(1));
  if (!parts.port) return std::nullopt;
  return parts;
}

std::string HostPort::to_string() const {
  const std::string name = host.contains(':') ? fmt::format("[{}]", host) : host;
  return port ? fmt::format("{}:{}", name, *port) : name;
}

}  // namespace kelvaron::net
