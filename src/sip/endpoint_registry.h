#pragma once

#include <map>
#include <set>

#include "runtime/spawn.h"
#include "sip/endpoint.h"
#include "sip/error.h"
#include "sip/stack/credentials.h"

namespace kelvaron::sip {

/// The running trunk endpoints by name, with the tasks that keep each registered and alive. Thread-safe. It must
/// outlive the waits of its coroutines; SipEngine's forwarding forms see to that.
class EndpointRegistry {
 public:
  EndpointRegistry(runtime::Loop& loop, EndpointServices services) : loop_(loop), services_(std::move(services)) {}

  /// `add_hosts` counts the endpoint's hosts into the allowlist, which admits them at its next refresh.
  SipResult<> start(core::TrunkConfig trunk, EndpointSource source, uint64_t keepalive_secs, bool add_hosts);

  /// Swaps the endpoint of that name for one with the new settings. The hosts of both stay admitted throughout.
  Task<SipResult<>> replace(core::TrunkConfig trunk, uint64_t keepalive_secs, bool active);
  Task<SipResult<>> remove(std::string name);

  /// Un-registers every endpoint, waiting for at most `budget`. Their statuses can still be read.
  Task<> stop_all(Duration budget);

  /// A deactivated endpoint stays registered but is refused for calls. An unknown name counts as active.
  void set_active(const std::string& name, bool active);
  [[nodiscard]] bool is_active(const std::string& name) const;

  [[nodiscard]] bool contains(const std::string& name) const;
  [[nodiscard]] std::optional<core::TrunkConfig> config(const std::string& name) const;
  [[nodiscard]] std::optional<EndpointStatus> status(const std::string& name) const;

  /// These go by name, in byte order.
  [[nodiscard]] std::vector<EndpointStatus> statuses() const;
  [[nodiscard]] std::vector<TrunkRegistration> registration_states() const;
  /// The first that is active and Registered, as one that does not register always is.
  [[nodiscard]] std::optional<core::TrunkConfig> first_registered_trunk() const;

  /// Whether some trunk's Contact has that user part.
  [[nodiscard]] bool is_contact_user(std::string_view user) const;

  /// For a challenge inside an inbound call: those of a trunk at the address that the call came from, preferably the
  /// one with that Contact user. No other peer may be given a digest to crack.
  [[nodiscard]] Credentials credentials_for(const net::IpAddress& source, std::string_view contact_user) const;
  /// The dial hosts of every trunk at `source`: where a call from there reaches numbers.
  [[nodiscard]] std::vector<std::string> dial_hosts_at(const net::IpAddress& source) const;

 private:
  struct Entry {
    std::shared_ptr<Endpoint> endpoint;
    std::vector<runtime::ScopedTask> tasks;
  };

  struct Table {
    std::map<std::string, Entry> entries;
    std::set<std::string> inactive;
  };

  /// Takes the endpoint out, lets it un-register and releases its hosts.
  Task<SipResult<>> retire(std::string name);
  void add_hosts_of(const core::TrunkConfig& trunk) const;
  void remove_hosts_of(const core::TrunkConfig& trunk) const;

  runtime::Loop& loop_;
  EndpointServices services_;
  runtime::CancellationToken stop_;
  base::Guarded<Table> table_;
};

}  // namespace kelvaron::sip
