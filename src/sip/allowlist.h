#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "net/network.h"
#include "runtime/task.h"

namespace kelvaron::sip {

/// The sources that may send us SIP requests: the configured networks, and the addresses of the endpoints' hosts.
/// Anything else is a scanner, and must not learn that the port is open. Thread-safe.
class Allowlist {
 public:
  static constexpr Duration refresh_period = 300s;
  /// How long a host keeps its last known addresses while its look-ups fail.
  static constexpr Duration grace_period = 1h;

  /// An entry that is neither a network nor an address is skipped with a warning.
  explicit Allowlist(const std::vector<std::string>& extra_allowed_cidrs);

  [[nodiscard]] bool contains(const net::IpAddress& source) const;
  [[nodiscard]] bool is_address_of(const std::string& host, const net::IpAddress& address) const;

  /// Hosts are counted, since endpoints may share one. Both take effect at the next refresh.
  void add_host(std::string_view host);
  void remove_host(std::string_view host);

  /// Resolves every host again, side by side. The allowlist must outlive the wait.
  Task<> refresh();

  /// The outcome of a look-up for each host; no address means that it failed.
  using Lookups = std::map<std::string, std::vector<net::IpAddress>>;
  void apply(const Lookups& lookups);

 private:
  struct Host {
    size_t references = 0;
    std::vector<net::IpAddress> addresses;
    Instant resolved_at;
  };

  struct Resolved {
    std::map<std::string, Host, std::less<>> hosts;
    std::set<net::IpAddress> addresses;
  };

  std::vector<net::IpNetwork> networks_;
  base::Guarded<Resolved> resolved_;
};

}  // namespace kelvaron::sip
