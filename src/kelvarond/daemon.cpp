#include "kelvarond/daemon.h"

#include "base/log.h"
#include "core/version.h"
#include "kelvarond/http_task.h"
#include "kelvarond/shutdown.h"
#include "kelvarond/startup.h"

namespace kelvaron::kelvarond {
namespace {

Duration shutdown_budget(const core::DaemonConfig& config) {
  return config.shutdown_deadline_secs == 0 ? 20s : base::saturating_seconds(config.shutdown_deadline_secs);
}

}  // namespace

Task<Result<>> run_daemon() {
  LOG_INFO(log_target, fmt::format("kelvarond v{} starting", core::version));
  Daemon daemon;
  CO_TRY(co_await start_up(&daemon));

  Result<> served = co_await wait_for_shutdown(&daemon);

  const Result<> stopped = co_await shutdown_phases(shutdown_budget(daemon.config.daemon), &daemon);
  if (!served) co_return served;
  if (stopped) LOG_INFO(log_target, "kelvarond shut down cleanly");
  co_return stopped;
}

}  // namespace kelvaron::kelvarond
