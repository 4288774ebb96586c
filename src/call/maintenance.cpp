#include "call/maintenance.h"

#include "call/log_targets.h"
#include "store/timestamp.h"

namespace kelvaron::call {

Task<> db_health_probe_loop(SharedController controller) {
  constexpr Duration period = 2s;
  runtime::Interval interval(runtime::now(), period);
  while (co_await stop_or_tick(controller->tasks_signal, interval)) {
    const auto answer = co_await runtime::timeout(period, controller->bookkeeping_db.ping());
    const bool healthy = answer && answer->has_value();
    if (controller->db_healthy.exchange(healthy) == healthy) continue;
    if (healthy) {
      LOG_INFO(controller_log, "DB health probe recovered: DB is healthy");
    } else {
      LOG_WARN(controller_log, "DB health probe failed: DB is unhealthy or unreachable");
    }
  }
}

Task<> retention_purge_loop(SharedController controller) {
  runtime::Interval interval(runtime::now(), 24h);
  while (co_await stop_or_tick(controller->tasks_signal, interval)) {
    const std::string cutoff = store::timestamp_days_ago(controller->config.db_retention_days);
    const auto purged = co_await controller->bookkeeping_db.purge_retention(cutoff);
    if (!purged) {
      LOG_WARN(controller_log, "db retention purge failed", {"error", purged.error()});
    } else if (purged->calls_deleted > 0 || purged->outbox_deleted > 0) {
      LOG_INFO(controller_log, "db retention purge (CG-005)", {"calls_deleted", purged->calls_deleted},
               {"outbox_deleted", purged->outbox_deleted}, {"cutoff", cutoff});
    }
  }
}

}  // namespace kelvaron::call
