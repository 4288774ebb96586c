#include "kelvarond/daemon.h"

#include "base/log.h"
#include "kelvarond/shutdown.h"
#include "kelvarond/startup.h"

namespace kelvaron::kelvarond {
namespace {

Duration shutdown_budget(const core::DaemonConfig& config) {
  return config.shutdown_deadline_secs == 0 ? 20s : base::saturating_seconds(config.shutdown_deadline_secs);
}

}  // namespace

Task<Result<>> run_daemon() {
  LOG_INFO(log_target, "kelvarond v1.0.0-rc4 starting");
  Daemon daemon;
  CO_TRY(co_await start_up(&daemon));

  co_await daemon.shutdown.cancelled();

  co_await shutdown_phases(shutdown_budget(daemon.config.daemon), &daemon);
  LOG_INFO(log_target, "kelvarond shut down cleanly");
  co_return {};
}

}  // namespace kelvaron::kelvarond
