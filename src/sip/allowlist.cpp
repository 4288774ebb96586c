#include "sip/allowlist.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "net/resolver.h"
#include "runtime/clock.h"
#include "runtime/spawn.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view log_target = "kelvaron_sip::allowlist";

Task<std::vector<net::IpAddress>> look_up(std::string host) {
  const auto name = net::HostPort::parse(host);  // Takes the brackets off an IPv6 address.
  auto addresses = co_await net::resolve(name ? name->host : host);
  if (addresses) co_return std::move(*addresses);
  LOG_WARN(log_target, "allowlist host lookup failed", {"host", host}, {"error", addresses.error()});
  co_return std::vector<net::IpAddress>();
}

}  // namespace

Allowlist::Allowlist(const std::vector<std::string>& extra_allowed_cidrs) {
  for (const std::string& cidr : extra_allowed_cidrs) {
    if (const auto network = net::IpNetwork::parse(base::trim(cidr))) {
      networks_.push_back(*network);
    } else {
      LOG_WARN(log_target, "ignoring invalid extra_allowed_cidr", {"cidr", cidr});
    }
  }
}

bool Allowlist::contains(const net::IpAddress& source) const {
  return std::ranges::any_of(networks_, [&](const net::IpNetwork& network) { return network.contains(source); }) ||
         resolved_.lock()->addresses.contains(source);
}

bool Allowlist::is_address_of(const std::string& host, const net::IpAddress& address) const {
  const auto resolved = resolved_.lock();
  const auto found = resolved->hosts.find(host);
  return found != resolved->hosts.end() && std::ranges::count(found->second.addresses, address) > 0;
}

void Allowlist::add_host(std::string_view host) {
  if (const auto name = base::non_blank(host)) ++resolved_.lock()->hosts[*name].references;
}

void Allowlist::remove_host(std::string_view host) {
  const auto resolved = resolved_.lock();
  const auto found = resolved->hosts.find(base::trim(host));
  if (found != resolved->hosts.end() && --found->second.references == 0) resolved->hosts.erase(found);
}

Task<> Allowlist::refresh() {
  std::map<std::string, runtime::TaskHandle<std::vector<net::IpAddress>>> running;
  for (const auto& [name, host] : resolved_.copy().hosts) running[name] = runtime::spawn(look_up(name));
  Lookups lookups;
  for (const auto& [name, task] : running) {
    lookups[name] = (co_await task.join()).value_or(std::vector<net::IpAddress>());
  }
  apply(lookups);
}

void Allowlist::apply(const Lookups& lookups) {
  const auto resolved = resolved_.lock();
  resolved->addresses.clear();
  for (auto& [name, host] : resolved->hosts) {
    const auto lookup = lookups.find(name);
    if (lookup != lookups.end() && !lookup->second.empty()) {
      host.addresses = lookup->second;
      host.resolved_at = runtime::now();
    } else if (runtime::now() - host.resolved_at > grace_period) {
      host.addresses.clear();
    }
    resolved->addresses.insert(host.addresses.begin(), host.addresses.end());
  }
}

}  // namespace kelvaron::sip
