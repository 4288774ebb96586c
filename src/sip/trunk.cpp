#include "sip/trunk.h"

#include <algorithm>

#include "base/text.h"
#include "net/resolver.h"
#include "runtime/select.h"
#include "sip/stack/uri.h"

namespace kelvaron::sip {
namespace {

/// A text that is no host and port stays whole, for the resolver or the URI parser to refuse.
net::HostPort host_and_port(std::string_view address) {
  address = base::trim(address.substr(0, address.find(';')));
  return net::HostPort::parse(address).value_or(net::HostPort{.host = std::string(address)});
}

std::string without_port(std::string_view address) {
  const std::string host = host_and_port(address).host;
  const auto literal = net::IpAddress::parse(host);
  return literal && literal->is_v6() ? fmt::format("[{}]", host) : host;
}

}  // namespace

const std::string& auth_username(const core::TrunkConfig& trunk) {
  return trunk.auth_username && !trunk.auth_username->empty() ? *trunk.auth_username : trunk.username;
}

Credentials credentials(const core::TrunkConfig& trunk) {
  return {auth_username(trunk), trunk.password};
}

std::string uri_domain(const core::TrunkConfig& trunk) {
  return without_port(trunk.registrar);
}

bool has_outbound_proxy(const core::TrunkConfig& trunk) {
  return base::non_blank(trunk.outbound_proxy).has_value();
}

std::vector<std::string> allowlist_hosts(const core::TrunkConfig& trunk) {
  std::vector hosts{uri_domain(trunk)};
  if (has_outbound_proxy(trunk)) hosts.push_back(without_port(*trunk.outbound_proxy));
  return hosts;
}

std::vector<std::string> dial_hosts(const core::TrunkConfig& trunk) {
  const auto written = [](std::string_view address) {
    return std::string(base::trim(address.substr(0, address.find(';'))));
  };
  std::vector hosts{written(trunk.registrar)};
  if (has_outbound_proxy(trunk)) hosts.push_back(written(*trunk.outbound_proxy));
  return hosts;
}

Task<Result<net::SocketAddress>> resolve_signalling_target(core::TrunkConfig trunk) {
  net::HostPort target = host_and_port(has_outbound_proxy(trunk) ? *trunk.outbound_proxy : trunk.registrar);
  target.port = target.port.value_or(default_sip_port);
  const auto found = co_await runtime::timeout(net::default_resolve_limit, net::resolve(target.host, Duration::max()));
  if (!found) {
    const uint64_t seconds = base::whole_seconds(net::default_resolve_limit);
    co_return fail(base::Error(fmt::format("resolve {}: timeout ({} s)", target, seconds)));
  }
  if (!*found) co_return fail(base::Error(fmt::format("resolve {}: {}", target, found->error())));
  const std::vector<net::IpAddress>& addresses = **found;
  const auto v4 = std::ranges::find_if_not(addresses, &net::IpAddress::is_v6);
  co_return net::SocketAddress{v4 != addresses.end() ? *v4 : addresses.front(), *target.port};
}

}  // namespace kelvaron::sip
