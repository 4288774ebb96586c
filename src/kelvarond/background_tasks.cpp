#include "kelvarond/background_tasks.h"

#include <csignal>

#include "base/log.h"
#include "base/overloaded.h"
#include "core/call_stats.h"
#include "runtime/select.h"

namespace kelvaron::kelvarond {
namespace {

using runtime::Flag;
using runtime::SignalHandler;

constexpr Duration lag_probe_period = 100ms;

void dispatch(sip::SipEvent event, const call::CallController& controller) {
  const base::Overloaded handle{
      [](const sip::RegistrationChanged& change) {
        LOG_INFO(log_target, "trunk registration changed", {"trunk", change.trunk}, {"state", change.state});
      },
      [&controller](sip::IncomingCall& call) {
        LOG_INFO(log_target, "incoming call", {"call_id", call.call_id}, {"caller", call.caller}, {"did", call.did});
        controller.admit_inbound(std::move(call));
      },
      [](const sip::CallEnded& end) {
        LOG_INFO(log_target, "call ended", {"call_id", end.call_id}, {"reason", end.reason});
      },
      [](const sip::OutboundAnswered& answer) {
        LOG_INFO(log_target, "outbound call answered", {"call_id", answer.call_id});
      },
      [](const sip::OutboundEnded& end) {
        LOG_INFO(log_target, "outbound call ended", {"call_id", end.call_id}, {"cause", end.cause},
                 {"sip_code", base::debug_text(end.sip_code)});
      },
  };
  std::visit(handle, event);
}

Task<> sip_event_task(sip::EventReceiver events, std::shared_ptr<call::CallController> controller, ShutdownToken stop) {
  for (;;) {
    auto taken = co_await runtime::select(events.next_event(), stop.cancelled());
    auto* const event = std::get_if<0>(&taken);
    if (event == nullptr || !*event) co_return;
    dispatch(std::move(**event), *controller);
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

// How late a timer fires is how long any task on this loop waits for its turn.
Task<> event_loop_lag_probe(ShutdownToken stop) {
  for (;;) {
    const Instant due = runtime::deadline_after(lag_probe_period);
    if (co_await runtime::timeout_at(due, stop.cancelled())) co_return;
    core::CallStats::global().record_event_loop_lag(base::whole_millis(runtime::now() - due));
  }
}

void start_background_tasks(Daemon& daemon) {
  daemon.background_tasks.add(
      runtime::spawn(sip_event_task(std::move(daemon.sip_events), daemon.controller, daemon.shutdown.child())));
  // Loops share no work, so one that is overloaded shows only to a probe of its own.
  for (const auto& loop : runtime::Loop::current().runtime().loops()) {
    daemon.background_tasks.add(runtime::spawn_on(*loop, event_loop_lag_probe(daemon.shutdown.child())));
  }
  install_signal_handlers(daemon);
  daemon.background_tasks.add(
      runtime::spawn(signal_task(daemon.shutdown, daemon.interrupt.received(), daemon.terminate.received())));
}

}  // namespace kelvaron::kelvarond
