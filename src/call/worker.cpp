#include "call/worker.h"

#include <algorithm>

#include "call/log_targets.h"
#include "call/maintenance.h"
#include "call/outbound_call.h"
#include "store/timestamp.h"

namespace kelvaron::call {
namespace {

/// What passes through a gate is the guard of the call's running entry, so exactly one task covers that at any time.
using Gate = runtime::Receiver<RunningCleanupGuard>;

constexpr size_t max_batch = 256;
constexpr size_t max_preparing = 64;

bool is_stopping(const ControllerInner& controller) {
  return controller.tasks_signal.is_cancelled() || controller.shutdown_signal.is_cancelled();
}

void abandon(const ControllerInner& controller, std::string_view message, const std::string& call_id,
             const std::optional<CallError>& error = std::nullopt) {
  LOG_ERROR(controller_log, message, {"call_id", call_id}, {"error", error});
  controller.fail_closed();
}

Task<> run_guarded_outbound_call(SharedController controller, ClaimedCall call, Gate gate) {
  std::optional<RunningCleanupGuard> running = co_await gate.recv();
  if (!running) co_return;
  const std::string call_id = call.row.call_id;
  co_await run_outbound_call(controller, std::move(call));
  if (!co_await running->release()) {
    LOG_ERROR(controller_log, "Failed to release running call on normal path, leaving guard armed",
              {"call_id", call_id});
  }
}

/// Moves the call to in_progress, in the database and then in the projection.
Task<std::optional<store::AttemptRow>> claim(SharedController controller, std::string call_id) {
  const auto claimed = co_await controller->bookkeeping_db.claim_queued_attempt(call_id);
  if (!claimed) {
    abandon(*controller, "claim_queued_attempt failed, failing closed", call_id, claimed.error());
    co_return std::nullopt;
  }
  if (!*claimed) {
    LOG_INFO(controller_log, "call no longer queued at claim (cancelled or already taken); abandoning",
             {"call_id", call_id});
    co_return std::nullopt;
  }
  const store::AttemptRow attempt = (*claimed)->row_for(call_id);
  if (const auto projected = co_await controller->state_actor.request(&CallProjection::claim_call, call_id, attempt);
      !projected) {
    abandon(*controller, "Failed to project claim in state actor, failing closed", call_id, projected.error());
    co_return std::nullopt;
  }
  co_return attempt;
}

Task<std::optional<ClaimedCall>> claim_with_resources(SharedController controller, store::CallRow row,
                                                      HangupToken hangup) {
  const std::string call_id = row.call_id;
  const auto has_nominal = co_await controller->state_actor.request(&CallProjection::has_nominal_resources, call_id);
  if (!has_nominal) {
    abandon(*controller, "Failed to query state actor for nominal resources", call_id, has_nominal.error());
    co_return std::nullopt;
  }
  // A call queued before this run has no slot yet, and waits in the queue until one is free.
  std::optional<NominalResources> resources;
  if (!*has_nominal) {
    auto slot = controller->admission.try_reserve_slot();
    if (!slot) co_return std::nullopt;
    resources.emplace(std::move(*slot));
  }

  auto attempt = co_await claim(controller, call_id);
  if (!attempt) co_return std::nullopt;
  if (*has_nominal) {
    resources = (co_await controller->state_actor.request(&CallProjection::take_nominal_resources, call_id))
                    .value_or(std::nullopt);
  }
  if (!resources) {
    abandon(*controller, "Invariant error: expected nominal resources not found after claim success", call_id);
    co_return std::nullopt;
  }
  co_return ClaimedCall{std::move(row), std::move(*attempt), std::move(*resources), std::move(hangup)};
}

Task<> prepare_call(SharedController controller, store::CallRow row, HangupToken hangup, runtime::Semaphore preparing,
                    Gate prep_gate) {
  std::optional<RunningCleanupGuard> running = co_await prep_gate.recv();
  if (!running) co_return;
  const auto permit =
      co_await runtime::select_in_order(controller->tasks_signal.cancelled(), controller->shutdown_signal.cancelled(),
                                        hangup.cancelled(), preparing.acquire());
  if (!std::holds_alternative<runtime::Semaphore::Permit>(permit)) co_return;

  const std::string call_id = row.call_id;
  auto call = co_await claim_with_resources(controller, std::move(row), hangup);
  if (!call) co_return;

  auto [open_gate, gate] = runtime::oneshot<RunningCleanupGuard>();
  const runtime::AbortHandle task =
      runtime::spawn(run_guarded_outbound_call(controller, std::move(*call), std::move(gate)));
  const auto registered =
      co_await controller->state_actor.request(&CallProjection::register_running, call_id, task, hangup);
  if (!registered) {
    abandon(*controller, "Failed to register running in preparation task, failing closed", call_id, registered.error());
  } else if (!open_gate.send(std::move(*running))) {
    abandon(*controller, "Failed to send to call_gate_tx in preparation task, failing closed", call_id);
  }
}

Task<> dispatch(SharedController controller, std::vector<store::CallRow> due, runtime::Semaphore preparing) {
  std::vector<std::pair<runtime::OneshotSender<RunningCleanupGuard>, RunningCleanupGuard>> gates;
  for (store::CallRow& row : due) {
    if (is_stopping(*controller)) break;
    const std::string call_id = row.call_id;
    if (!co_await controller->state_actor.request(&CallProjection::reserve_running, call_id)) continue;

    auto [open_gate, gate] = runtime::oneshot<RunningCleanupGuard>();
    RunningCleanupGuard running(call_id, controller->state_actor);
    const HangupToken hangup;
    const runtime::AbortHandle task =
        runtime::spawn_on_next_loop(prepare_call(controller, std::move(row), hangup, preparing, std::move(gate)));
    if (const auto registered =
            co_await controller->state_actor.request(&CallProjection::register_running, call_id, task, hangup)) {
      gates.emplace_back(std::move(open_gate), std::move(running));
    } else {
      abandon(*controller, "Failed to register running prep task in worker_loop, failing closed", call_id,
              registered.error());
    }
  }
  for (auto& [gate, running] : gates) gate.send(std::move(running));
}

}  // namespace

Task<> worker_loop(SharedController controller) {
  const runtime::Semaphore preparing(max_preparing);
  const size_t limit = std::min(controller->config.max_concurrent_calls, max_batch);
  runtime::Interval interval(controller->config.worker_period);
  while (co_await stop_or_tick(controller->tasks_signal, interval)) {
    if (!*controller->projection_ready) continue;
    auto due = co_await controller->state_actor.request(&CallProjection::due_calls, store::now_timestamp(), limit);
    if (due) {
      co_await dispatch(controller, std::move(*due), preparing);
    } else {
      LOG_ERROR(controller_log, "worker_loop: failed to get due calls from state actor", {"error", due.error()});
    }
  }
}

}  // namespace kelvaron::call
