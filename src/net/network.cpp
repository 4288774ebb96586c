#include "net/network.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

#include "base/file.h"
#include "base/scope_guard.h"
#include "base/text.h"

namespace kelvaron::net {
namespace {

std::optional<IpAddress> any_interface_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  const base::ScopeGuard release([list] { freeifaddrs(list); });
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & (IFF_UP | IFF_LOOPBACK)) == IFF_UP) return SocketAddress::from_native(entry->ifa_addr)->ip;
  }
  return std::nullopt;
}

}  // namespace

std::vector<IpAddress> read_interface_broadcasts() {
  std::vector<IpAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  const base::ScopeGuard release([list] { freeifaddrs(list); });
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // The address of a point-to-point link's far end takes the same place.
    if ((entry->ifa_flags & IFF_POINTOPOINT) != 0 || entry->ifa_addr == nullptr || entry->ifa_broadaddr == nullptr ||
        entry->ifa_broadaddr->sa_family != AF_INET) {
      continue;
    }
    const auto own = SocketAddress::from_native(entry->ifa_addr);
    const auto broadcast = SocketAddress::from_native(entry->ifa_broadaddr);
    // An address set without one reports none, or its own.
    if (broadcast && !broadcast->ip.is_unspecified() && (!own || own->ip != broadcast->ip)) {
      found.push_back(broadcast->ip);
    }
  }
  return found;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const auto parts = base::split_once(text, '/');
  const auto address = IpAddress::parse(parts ? parts->first : text);
  if (!address) return std::nullopt;
  const auto bits = static_cast<uint8_t>(address->bytes().size() * 8);
  if (!parts) return IpNetwork{*address, bits};
  const auto length = base::parse_integer<uint8_t>(parts->second);
  if (!base::is_all_digits(parts->second) || !length || *length > bits) return std::nullopt;
  return IpNetwork{*address, *length};
}

bool IpNetwork::contains(const IpAddress& address) const {
  if (address.is_v6() != base.is_v6()) return false;
  const size_t whole = prefix_length / 8;
  const int rest = prefix_length % 8;
  return std::ranges::equal(address.bytes().first(whole), base.bytes().first(whole)) &&
         (rest == 0 || (address.bytes()[whole] ^ base.bytes()[whole]) >> (8 - rest) == 0);
}

bool is_private(const IpAddress& address) {
  static const std::array ranges{*IpNetwork::parse("10.0.0.0/8"),     *IpNetwork::parse("172.16.0.0/12"),
                                 *IpNetwork::parse("192.168.0.0/16"), *IpNetwork::parse("100.64.0.0/10"),
                                 *IpNetwork::parse("169.254.0.0/16"), *IpNetwork::parse("fc00::/7"),
                                 *IpNetwork::parse("fe80::/10")};
  return address.is_loopback() ||
         std::ranges::any_of(ranges, [&](const IpNetwork& range) { return range.contains(address); });
}

std::optional<IpAddress> source_address_toward(const IpAddress& peer) {
  constexpr uint16_t any_port = 9;
  sockaddr_storage storage{};
  auto* const native = reinterpret_cast<sockaddr*>(&storage);
  socklen_t length = SocketAddress{peer, any_port}.to_native(storage);
  const base::FileDescriptor socket(::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket || ::connect(socket.get(), native, length) != 0 || ::getsockname(socket.get(), native, &length) != 0) {
    return std::nullopt;
  }
  return SocketAddress::from_native(native)->ip;
}

IpAddress default_source_address(bool prefer_v6) {
  // Addresses kept for documentation have no route of their own, so they take the default one.
  auto address = prefer_v6 ? source_address_toward(*IpAddress::parse("2001:db8::1")) : std::nullopt;
  if (!address) address = source_address_toward(*IpAddress::parse("203.0.113.1"));
  if (!address) address = any_interface_address();
  return address.value_or(IpAddress::loopback());
}

}  // namespace kelvaron::net
