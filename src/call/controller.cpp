#include "call/controller.h"

#include <algorithm>

#include "call/log_targets.h"
#include "call/maintenance.h"
#include "call/reconcile.h"
#include "call/recordings.h"
#include "call/worker.h"
#include "runtime/select.h"
#include "store/outbox/outbox_worker.h"

namespace kelvaron::call {
namespace {

constexpr Duration drain_poll_period = 50ms;

template <class Journal>
CallResult<Journal> opened(std::string_view name, Result<Journal> journal) {
  if (journal) return std::move(*journal);
  return fail(CallError::storage(fmt::format("failed to initialize {} journal: {}", name, journal.error())));
}

void start_tasks(const SharedController& controller) {
  using runtime::spawn_on_next_loop;
  spawn_on_next_loop(reconcile_and_become_ready(controller));
  spawn_on_next_loop(db_health_probe_loop(controller));
  spawn_on_next_loop(store::outbox_worker(
      controller->callback_journal, [ready = controller->projection_ready] { return ready->load(); },
      controller->http_client, controller->tasks_signal));
  if (controller->config.db_retention_days > 0) spawn_on_next_loop(retention_purge_loop(controller));
  if (controller->config.recordings_dir) spawn_on_next_loop(recordings_purge_loop(controller));
  spawn_on_next_loop(worker_loop(controller));
}

Task<CallResult<>> drain_calls(SharedController controller, Instant deadline) {
  for (;;) {
    const auto running = co_await controller->state_actor.request(&CallProjection::running_count);
    if (!running) {
      LOG_ERROR(controller_log, "shutdown_calls: state actor error while checking remaining calls",
                {"error", running.error()});
      co_return fail(running.error());
    }
    if (*running == 0 || runtime::now() >= deadline) break;
    co_await runtime::sleep_for(drain_poll_period);
  }

  const auto tasks = co_await controller->state_actor.request(&CallProjection::running_abort_handles);
  if (!tasks) {
    LOG_ERROR(controller_log, "shutdown_calls: state actor error while retrieving abort handles",
              {"error", tasks.error()});
    co_return fail(tasks.error());
  }
  if (!tasks->empty()) {
    LOG_WARN(controller_log, "shutdown grace elapsed; aborting call tasks still alive (no detached task survives)",
             {"count", tasks->size()});
  }
  for (const runtime::AbortHandle& task : *tasks) task.abort();
  co_return {};
}

Task<Result<>> stop_journals(SharedController controller, Duration each) {
  const Result<> cdr = co_await controller->finalization_journal.shutdown(each);
  const Result<> callbacks = co_await controller->callback_journal.shutdown(each);
  co_return cdr ? callbacks : cdr;
}

}  // namespace

uint64_t callback_retention_days(const ControllerConfig& config) {
  const auto [shorter, longer] = std::minmax(config.cdr_retention_days, config.db_retention_days);
  return shorter == 0 ? 0 : longer;
}

Task<CallResult<std::shared_ptr<CallController>>> CallController::start(store::Db db, sip::SipEngine sip,
                                                                        ControllerConfig config) {
  const size_t limit = effective_call_limit(config.max_concurrent_calls, config.rtp_capacity);
  config.max_concurrent_calls = limit;

  // The two journals read months of records each, on threads of their own: side by side, the start waits for the
  // longer read alone. The finalization journal's failure is still the one reported first.
  const auto callbacks_dir = config.data_dir.transform([](const auto& directory) { return directory / "callbacks"; });
  const auto callbacks_opening =
      runtime::spawn(store::CallbackJournal::open(callbacks_dir, callback_retention_days(config)));
  const runtime::ScopedTask callbacks_owner(callbacks_opening);
  CO_TRY_ASSIGN(auto cdr_journal, opened("finalization", co_await store::FinalizationJournal::start(
                                                             config.cdr_dir, config.cdr_retention_days)));
  CO_TRY_ASSIGN(auto callback_journal, opened("callback", co_await runtime::result_of(callbacks_opening)));

  const Readiness ready = std::make_shared<std::atomic<bool>>(false);
  auto registry = std::make_unique<ControlRegistry>(std::exchange(config.endpoint_specs, {}),
                                                    std::exchange(config.persisted_recordings, {}));
  const SharedController inner(new ControllerInner{
      .config = std::move(config),
      .sip = std::move(sip),
      .db = db,
      .bookkeeping_db = db.waiting_for_room(),
      .finalization_journal = std::move(cdr_journal),
      .callback_journal = std::move(callback_journal),
      .projection_ready = ready,
      .state_actor = StateActorHandle::spawn(std::make_unique<CallProjection>(), ready),
      .control_actor = ControlActorHandle::spawn(std::move(registry), ready),
      .admission = AdmissionGate(limit),
  });
  start_tasks(inner);
  co_return std::make_shared<CallController>(inner);
}

void CallController::shutdown() const {
  inner_->tasks_signal.cancel();
  inner_->shutdown_signal.cancel();
}

Task<CallResult<>> CallController::shutdown_calls(Duration grace) const {
  inner_->shutdown_signal.cancel();
  return drain_calls(inner_, runtime::deadline_after(grace));
}

Task<Result<>> CallController::shutdown_journals(Duration budget) const {
  return stop_journals(inner_, budget / 2);
}

}  // namespace kelvaron::call
