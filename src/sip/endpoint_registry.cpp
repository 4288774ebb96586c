#include "sip/endpoint_registry.h"

#include <algorithm>

#include "base/log.h"
#include "sip/allowlist.h"
#include "sip/join_tasks.h"
#include "sip/keepalive.h"
#include "sip/nat.h"
#include "sip/registration.h"
#include "sip/trunk.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view log_target = "kelvaron_sip::endpoint";
constexpr Duration retire_limit = 3s;

EndpointStatus snapshot(const Endpoint& endpoint, bool active) {
  const core::TrunkConfig& trunk = endpoint.trunk;
  const Endpoint::Health health = endpoint.health.copy();
  EndpointStatus status{.name = trunk.name,
                        .number = trunk.number,
                        .host = trunk.registrar,
                        .registers = trunk.registers,
                        .source = endpoint.source,
                        .active = active,
                        .registration_code = health.refusal,
                        .liveness = health.liveness,
                        .last_seen = health.last_seen};
  if (trunk.registers) status.registration = health.registration;
  if (health.registered_until) {
    status.registration_expires_in = base::whole_seconds(runtime::time_until(*health.registered_until));
  }
  if (health.round_trip) status.last_options_rtt_ms = base::whole_millis(*health.round_trip);
  return status;
}

/// REGISTER's Contact has `username`, and that of our INVITEs the name that we authenticate with.
bool has_contact_user(const core::TrunkConfig& trunk, std::string_view user) {
  return user == trunk.username || user == auth_username(trunk);
}

}  // namespace

SipResult<> EndpointRegistry::start(core::TrunkConfig trunk, EndpointSource source, uint64_t keepalive_secs,
                                    bool add_hosts) {
  const auto endpoint = std::make_shared<Endpoint>(std::move(trunk), source, services_, stop_.child());
  const std::string& name = endpoint->trunk.name;
  const auto table = table_.lock();
  const auto [entry, is_new] = table->entries.try_emplace(name, endpoint);
  if (!is_new) return fail(SipError(SipError::Kind::EndpointExists, name));

  if (add_hosts) add_hosts_of(endpoint->trunk);
  std::vector<runtime::ScopedTask>& tasks = entry->second.tasks;
  if (endpoint->trunk.registers) {
    tasks.emplace_back(runtime::spawn_on(loop_, keep_registered(endpoint)));
  } else {
    mark_usable_without_registration(*endpoint);
  }
  if (const auto period = keepalive_period(keepalive_secs, services_.nat->public_ip().has_value())) {
    tasks.emplace_back(runtime::spawn_on(loop_, keep_alive(endpoint, *period)));
  }
  LOG_INFO(log_target, "endpoint started", {"endpoint", name}, {"source", source});
  return {};
}

Task<SipResult<>> EndpointRegistry::replace(core::TrunkConfig trunk, uint64_t keepalive_secs, bool active) {
  add_hosts_of(trunk);
  co_await services_.allowlist->refresh();
  SipResult<> outcome = co_await retire(trunk.name);
  if (outcome) outcome = start(trunk, EndpointSource::Api, keepalive_secs, false);
  if (!outcome) remove_hosts_of(trunk);
  if (outcome && !active) set_active(trunk.name, false);
  co_await services_.allowlist->refresh();
  if (outcome) LOG_INFO(log_target, "endpoint replaced (re-REGISTER, no allowlist gap)", {"endpoint", trunk.name});
  co_return outcome;
}

Task<SipResult<>> EndpointRegistry::remove(std::string name) {
  CO_TRY(co_await retire(name));
  set_active(name, true);
  co_await services_.allowlist->refresh();
  LOG_INFO(log_target, "endpoint removed (un-REGISTER emitted, allowlist refreshed)", {"endpoint", name});
  co_return SipResult<>();
}

Task<SipResult<>> EndpointRegistry::retire(std::string name) {
  auto node = table_.lock()->entries.extract(name);
  if (!node) co_return fail(SipError(SipError::Kind::UnknownEndpoint, name));
  Entry& entry = node.mapped();
  entry.endpoint->stop.cancel();
  co_await join_tasks_with_deadline(std::move(entry.tasks), retire_limit);
  remove_hosts_of(entry.endpoint->trunk);
  co_return SipResult<>();
}

Task<> EndpointRegistry::stop_all(Duration budget) {
  stop_.cancel();
  std::vector<runtime::ScopedTask> tasks;
  {
    const auto table = table_.lock();
    for (auto& [name, entry] : table->entries) std::ranges::move(std::exchange(entry.tasks, {}), back_inserter(tasks));
  }
  co_await join_tasks_with_deadline(std::move(tasks), budget);
}

void EndpointRegistry::add_hosts_of(const core::TrunkConfig& trunk) const {
  for (const std::string& host : allowlist_hosts(trunk)) services_.allowlist->add_host(host);
}

void EndpointRegistry::remove_hosts_of(const core::TrunkConfig& trunk) const {
  for (const std::string& host : allowlist_hosts(trunk)) services_.allowlist->remove_host(host);
}

void EndpointRegistry::set_active(const std::string& name, bool active) {
  if (active) {
    table_.lock()->inactive.erase(name);
  } else {
    table_.lock()->inactive.insert(name);
  }
}

bool EndpointRegistry::is_active(const std::string& name) const {
  return !table_.lock()->inactive.contains(name);
}

bool EndpointRegistry::contains(const std::string& name) const {
  return table_.lock()->entries.contains(name);
}

std::optional<core::TrunkConfig> EndpointRegistry::config(const std::string& name) const {
  const auto table = table_.lock();
  const auto found = table->entries.find(name);
  if (found == table->entries.end()) return std::nullopt;
  return found->second.endpoint->trunk;
}

std::optional<EndpointStatus> EndpointRegistry::status(const std::string& name) const {
  const auto table = table_.lock();
  const auto found = table->entries.find(name);
  if (found == table->entries.end()) return std::nullopt;
  return snapshot(*found->second.endpoint, !table->inactive.contains(name));
}

std::vector<EndpointStatus> EndpointRegistry::statuses() const {
  const auto table = table_.lock();
  std::vector<EndpointStatus> all;
  all.reserve(table->entries.size());
  for (const auto& [name, entry] : table->entries) {
    all.push_back(snapshot(*entry.endpoint, !table->inactive.contains(name)));
  }
  return all;
}

std::vector<TrunkRegistration> EndpointRegistry::registration_states() const {
  std::vector<TrunkRegistration> all;
  for (const EndpointStatus& status : statuses()) {
    const RegistrationState state = status.registration.value_or(RegistrationState::Registered);
    all.push_back({status.name, status.number, status.host, state, status.active});
  }
  return all;
}

std::optional<core::TrunkConfig> EndpointRegistry::first_registered_trunk() const {
  const auto table = table_.lock();
  for (const auto& [name, entry] : table->entries) {
    const bool registered = entry.endpoint->health.lock()->registration == RegistrationState::Registered;
    if (registered && !table->inactive.contains(name)) return entry.endpoint->trunk;
  }
  return std::nullopt;
}

bool EndpointRegistry::is_contact_user(std::string_view user) const {
  const auto table = table_.lock();
  return std::ranges::any_of(table->entries,
                             [&](const auto& each) { return has_contact_user(each.second.endpoint->trunk, user); });
}

Credentials EndpointRegistry::credentials_for(const net::IpAddress& source, std::string_view contact_user) const {
  const auto table = table_.lock();
  const auto is_source = [&](const std::string& host) { return services_.allowlist->is_address_of(host, source); };
  Credentials chosen;
  for (const auto& [name, entry] : table->entries) {
    const core::TrunkConfig& trunk = entry.endpoint->trunk;
    if (!std::ranges::any_of(allowlist_hosts(trunk), is_source)) continue;
    if (chosen.username.empty() || has_contact_user(trunk, contact_user)) chosen = credentials(trunk);
  }
  return chosen;
}

std::vector<std::string> EndpointRegistry::dial_hosts_at(const net::IpAddress& source) const {
  const auto table = table_.lock();
  const auto is_source = [&](const std::string& host) { return services_.allowlist->is_address_of(host, source); };
  std::vector<std::string> hosts;
  for (const auto& [name, entry] : table->entries) {
    const core::TrunkConfig& trunk = entry.endpoint->trunk;
    if (std::ranges::any_of(allowlist_hosts(trunk), is_source))
      std::ranges::move(dial_hosts(trunk), std::back_inserter(hosts));
  }
  return hosts;
}

}  // namespace kelvaron::sip
