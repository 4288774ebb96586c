#pragma once

#include <map>
#include <memory>
#include <vector>

#include "core/config_loader.h"
#include "firewall/handle.h"
#include "firewall/runner.h"

namespace kelvaron::firewall {

/// The one task that knows which ports are open and that changes the set in nftables. A run of `nft` takes
/// milliseconds, so all commands that queued up meanwhile are applied together; every run rewrites the whole set, so
/// one that failed leaves nothing to repair.
class FirewallWorker {
 public:
  struct Settings {
    core::PortRange rtp_range;
    uint64_t active_port_timeout_secs;
    Duration heartbeat_period;  ///< How often the time-outs of the open ports are renewed.
    Duration command_timeout;   ///< Of one run of `nft`.
  };

  FirewallWorker(runtime::Receiver<FirewallCommand> receiver, std::shared_ptr<const NftRunner> runner,
                 Settings settings)
      : receiver_(std::move(receiver)), runner_(std::move(runner)), settings_(settings) {}

  /// Serves the channel until a Shutdown comes or every handle has gone, then closes all ports.
  static Task<> run(FirewallWorker worker);

 private:
  using Leases = std::map<uint16_t, uint64_t>;  // Port to generation.

  /// What a run of commands would make of the leases.
  struct Batch {
    Leases candidate;
    std::vector<Open> accepted;
    size_t closed = 0;
  };

  /// Takes `first` and all that waits behind it into the batch, up to a Shutdown, which it returns.
  std::optional<Shutdown> drain_batch(FirewallCommand first, Batch& batch);
  void add_to_batch(Open open, Batch& batch) const;
  static void add_to_batch(Close close, Batch& batch);

  Task<> apply_batch(Batch batch);
  Task<> heartbeat();
  Task<FirewallResult<>> flush_on_shutdown();
  Task<FirewallResult<>> resync(const Leases& leases) const;

  runtime::Receiver<FirewallCommand> receiver_;
  std::shared_ptr<const NftRunner> runner_;
  Settings settings_;
  Leases leases_;  // As of the last run that succeeded.
};

}  // namespace kelvaron::firewall
