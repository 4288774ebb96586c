#include "kelvarond/background_tasks.h"

#include <csignal>

#include "base/log.h"
#include "core/call_stats.h"
#include "runtime/select.h"

namespace kelvaron::kelvarond {
namespace {

using runtime::Flag;
using runtime::SignalHandler;

constexpr Duration lag_probe_period = 100ms;

/// Measures how late a timer fires, which is how long any task on this loop waits for its turn.
Task<> event_loop_lag_probe(ShutdownToken stop) {
  for (;;) {
    const Instant due = runtime::deadline_after(lag_probe_period);
    if (co_await runtime::timeout_at(due, stop.cancelled())) co_return;
    core::CallStats::global().record_event_loop_lag(base::whole_millis(runtime::now() - due));
  }
}

Task<> signal_task(ShutdownToken shutdown, Flag interrupted, Flag terminated) {
  const auto signal = co_await runtime::select(interrupted.wait(), terminated.wait());
  LOG_INFO(log_target, signal.index() == 0 ? "SIGINT received, shutting down" : "SIGTERM received, shutting down");
  shutdown.cancel();
}

// The handlers stay with the daemon, so that a second signal cannot cut the shutdown short.
void install_signal_handlers(Daemon& daemon) {
  daemon.interrupt = SignalHandler::install(SIGINT).value_or(SignalHandler());
  if (auto handler = SignalHandler::install(SIGTERM)) {
    daemon.terminate = std::move(*handler);
  } else {
    LOG_WARN(log_target, fmt::format("failed to install SIGTERM handler: {}", handler.error()));
  }
}

}  // namespace

void start_background_tasks(Daemon& daemon) {
  // Loops share no work, so one that is overloaded shows only to a probe of its own.
  for (const auto& loop : runtime::Loop::current().runtime().loops()) {
    daemon.background_tasks.add(runtime::spawn_on(*loop, event_loop_lag_probe(daemon.shutdown.child())));
  }
  install_signal_handlers(daemon);
  daemon.background_tasks.add(
      runtime::spawn(signal_task(daemon.shutdown, daemon.interrupt.received(), daemon.terminate.received())));
}

}  // namespace kelvaron::kelvarond
