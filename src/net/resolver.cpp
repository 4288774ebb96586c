#include "net/resolver.h"

#include <netdb.h>

#include <algorithm>

#include "base/scope_guard.h"
#include "runtime/blocking.h"

namespace kelvaron::net {
namespace {

base::Error lookup_error(std::string_view reason) {
  return base::Error(fmt::format("failed to lookup address information: {}", reason));
}

Result<std::vector<IpAddress>> look_up(const std::string& host) {
  const addrinfo hints{.ai_socktype = SOCK_DGRAM};
  addrinfo* list = nullptr;
  const int status = host.contains('\0') ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (status != 0) return fail(lookup_error(gai_strerror(status)));
  const base::ScopeGuard release([list] { freeaddrinfo(list); });

  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    const auto address = SocketAddress::from_native(entry->ai_addr);
    if (address && std::ranges::count(addresses, address->ip) == 0) addresses.push_back(address->ip);
  }
  if (addresses.empty()) return fail(lookup_error("no address"));
  return addresses;
}

}  // namespace

Task<Result<std::vector<IpAddress>>> resolve(std::string host, Duration limit) {
  if (const auto literal = IpAddress::parse(host)) co_return std::vector{*literal};
  auto addresses = co_await runtime::timeout(limit, runtime::run_blocking([host] { return look_up(host); }));
  if (!addresses) co_return fail(lookup_error("timed out"));
  co_return std::move(*addresses);
}

}  // namespace kelvaron::net
