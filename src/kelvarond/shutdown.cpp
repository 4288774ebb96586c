#include "kelvarond/shutdown.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "kelvarond/http_task.h"
#include "runtime/select.h"

namespace kelvaron::kelvarond {
namespace {

Task<> drain_calls(Daemon* daemon, Duration budget) {
  if (const auto drained = co_await daemon->controller->shutdown_calls(budget); !drained) {
    LOG_ERROR(log_target, "failed to shutdown active calls during daemon shutdown", {"error", drained.error()});
  }
}

Task<> stop_sip_engine(Daemon* daemon, Duration budget) {
  co_await daemon->sip->shutdown(budget);
}

/// A journal that did not stop cleanly may have left records unwritten, which the exit status must not hide.
Task<Result<>> stop_firewall_and_journals(Daemon* daemon, Duration budget) {
  const Instant deadline = runtime::deadline_after(budget);
  if (const auto closed = co_await daemon->firewall.shutdown(budget); !closed) {
    LOG_ERROR(log_target, "failed to flush firewall active ports on shutdown", {"error", closed.error()});
  }
  const auto stopped = co_await daemon->controller->shutdown_journals(runtime::time_until(deadline));
  if (stopped) co_return {};
  LOG_ERROR(log_target, "failed to shutdown journals", {"error", stopped.error()});
  co_return fail(base::Error(fmt::format("failed to shutdown journals: {}", stopped.error())));
}

struct BoundedPhase {
  std::string_view message;
  Duration cap;
  Task<> (*run)(Daemon* daemon, Duration budget);
};

constexpr std::array<BoundedPhase, 3> bounded_phases{{
    {"shutdown phase 2/5: stopping HTTP server (bounded)", 5s, stop_http_server},
    {"shutdown phase 3/5: draining active calls (BYE/CANCEL, bounded)", 8s, drain_calls},
    {"shutdown phase 4/5: stopping SIP engine (un-REGISTER, bounded)", 5s, stop_sip_engine},
}};

/// What the phases leave of the budget for what follows them: closing the database and writing out the log.
Duration teardown_margin(Duration budget) {
  return std::min(budget / 10, Duration(2s));
}

/// Kept for the journals whatever the phases before them take: a healthy disk writes what they hold in milliseconds,
/// and a full one is given time to free up.
Duration journal_reserve(Duration budget) {
  return std::min(budget / 5, Duration(2s));
}

}  // namespace

Task<Result<>> shutdown_phases(Duration budget, Daemon* daemon) {
  const Instant start = runtime::now();
  const Duration phases_budget = budget - teardown_margin(budget);
  const Instant deadline = base::saturating_add(start, phases_budget);
  const Instant journals_at = deadline - journal_reserve(phases_budget);

  LOG_INFO(log_target, "shutdown phase 1/5: halting admission and signalling active calls to hang up");
  daemon->controller->shutdown();

  for (const BoundedPhase& phase : bounded_phases) {
    const Duration phase_budget = std::min(runtime::time_until(journals_at), phase.cap);
    LOG_INFO(log_target, phase.message, {"budget_ms", base::whole_millis(phase_budget)});
    co_await phase.run(daemon, phase_budget);
  }
  const Duration last_budget = runtime::time_until(deadline);
  LOG_INFO(log_target, "shutdown phase 5/5: closing RTP firewall and stopping journals (bounded)",
           {"budget_ms", base::whole_millis(last_budget)});
  Result<> stopped = co_await stop_firewall_and_journals(daemon, last_budget);
  LOG_INFO(log_target, "shutdown phases complete", {"elapsed_ms", base::whole_millis(runtime::now() - start)});
  co_return stopped;
}

}  // namespace kelvaron::kelvarond
