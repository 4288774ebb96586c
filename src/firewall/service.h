#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "firewall/handle.h"
#include "firewall/runner.h"
#include "runtime/spawn.h"

namespace kelvaron::firewall {

/// The guard of the RTP range, as the daemon holds it from start-up to shutdown: UDP to a port of the range passes
/// only while a call has that port open. A new one is disabled and never touches the host.
class FirewallService {
 public:
  /// In nftables mode, installs the guard and starts the worker on the caller's loop.
  static Task<FirewallResult<FirewallService>> start(core::FirewallConfig config, std::string rtp_port_range,
                                                     std::shared_ptr<const NftRunner> runner);

  [[nodiscard]] FirewallHandle handle() const { return handle_; }

  /// Closes every port and waits for the worker, which is aborted when the budget is spent. The guard stays.
  Task<FirewallResult<>> shutdown(Duration budget);

 private:
  runtime::TaskHandle<> worker_;
  FirewallHandle handle_;
};

}  // namespace kelvaron::firewall
