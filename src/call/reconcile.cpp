#include "call/reconcile.h"

#include "call/call_status.h"
#include "call/log_targets.h"
#include "call/recovered_records.h"
#include "core/call_stats.h"
#include "runtime/blocking.h"
#include "store/cdr/day_files.h"
#include "store/timestamp.h"

namespace kelvaron::call {
namespace {

using store::FinalizationEnvelope;

void count_repairs(uint64_t count = 1) {
  core::CallStats::global().startup_reconcile_repairs.add(count);
}

/// One run, on copies of the three stores that it keeps up to date as it writes. What really happened is looked for
/// before anything is made up: first the journal, then the old tables, then the outbox.
class Reconciliation {
 public:
  explicit Reconciliation(SharedController controller) : controller_(std::move(controller)) {
    const uint64_t days = controller_->config.cdr_retention_days;
    if (days != 0) retention_start_ = store::timestamp_days_ago(days);
  }

  Task<CallResult<>> run() {
    CO_TRY(co_await load_journal());
    CO_TRY(co_await load_callbacks());
    CO_TRY(co_await import_legacy_cdrs());
    CO_TRY(co_await import_legacy_callbacks());
    CO_TRY(co_await finish_unfinished_calls());
    CO_TRY(co_await close_dangling_attempts());

    CO_TRY_ASSIGN(std::vector<CallEntry> calls, co_await read_calls());
    for (const CallEntry& call : calls) {
      if (CallStatus::is_terminal(call.row.status)) CO_TRY(co_await ensure_record(&call));
    }
    CO_TRY(co_await catch_up_callbacks());
    co_return co_await controller_->state_actor.request(&CallProjection::load, std::move(calls));
  }

 private:
  [[nodiscard]] const store::Db& db() const { return controller_->bookkeeping_db; }

  /// The day file of such a call has been purged on purpose, and its record must not come back.
  [[nodiscard]] bool has_expired(const std::string& end_time) const { return end_time < retention_start_; }

  Task<CallResult<>> load_journal() {
    const auto directory = controller_->config.cdr_dir;
    if (!directory) co_return {};
    auto journal = co_await runtime::run_blocking([directory] { return store::load_finalization_journal(*directory); });
    if (!journal) co_return fail(CallError::from_io_error(journal.error()));
    journal_ = std::move(*journal);
    co_return {};
  }

  Task<CallResult<>> load_callbacks() {
    auto callbacks = co_await controller_->callback_journal.snapshot();
    if (!callbacks)
      co_return fail(CallError::storage(fmt::format("failed to load callback states: {}", callbacks.error())));
    callbacks_ = std::move(*callbacks);
    co_return {};
  }

  Task<CallResult<std::vector<CallEntry>>> read_calls() {
    CO_TRY_ASSIGN(auto rows, co_await db().list_calls());
    CO_TRY_ASSIGN(auto attempts, co_await db().list_attempts());
    std::unordered_map<std::string, std::vector<store::AttemptRow>> by_call;
    for (const store::AttemptRow& attempt : attempts) by_call[attempt.call_id].push_back(attempt);
    std::vector<CallEntry> calls;
    calls.reserve(rows.size());
    for (store::CallRow& row : rows) {
      auto own_attempts = std::move(by_call[row.call_id]);
      calls.push_back({std::move(row), std::move(own_attempts)});
    }
    co_return calls;
  }

  Task<CallResult<>> write_record(FinalizationEnvelope record) {
    CO_TRY(co_await controller_->finalization_journal.write_and_sync(record));
    journal_[record.cdr.call_id] = record;
    co_return {};
  }

  Task<CallResult<>> enqueue_callback(std::string call_id, store::ResultCallback callback) {
    CO_TRY(co_await controller_->callback_journal.enqueue_synced(call_id, callback.url, callback.payload));
    callbacks_.try_emplace(call_id, store::CallbackState{call_id, callback.url, callback.payload});
    co_return {};
  }

  Task<CallResult<>> import_legacy_cdrs() {
    CO_TRY_ASSIGN(const auto rows, co_await db().list_cdrs());
    for (const store::Cdr& cdr : rows) {
      if (journal_.contains(cdr.call_id) || has_expired(cdr.end_time)) continue;
      const char* const status = cdr.disposition == Disposition::answered ? CallStatus::completed : CallStatus::failed;
      CO_TRY(co_await write_record({.status = status, .attempt = store::NoAttempt{}, .cdr = cdr}));
    }
    co_return {};
  }

  Task<CallResult<>> import_legacy_callbacks() {
    const store::CallbackJournal& outbox = controller_->callback_journal;
    CO_TRY_ASSIGN(const auto rows, co_await db().list_callback_outbox());
    for (const store::CallbackOutboxRow& row : rows) {
      if (callbacks_.contains(row.call_id)) continue;
      CO_TRY(co_await enqueue_callback(row.call_id, {row.url, row.payload}));
      const std::string error = row.last_error.value_or("");
      if (row.status == "delivered") {
        CO_TRY(co_await outbox.mark_delivered(row.call_id));
      } else if (row.status == "dead") {
        CO_TRY(co_await outbox.mark_dead(row.call_id, row.attempts, error));
      } else if ((row.status == "pending" || row.status == "retrying") && row.attempts > 0) {
        CO_TRY(co_await outbox.reschedule(row.call_id, row.attempts, error, row.next_retry_at));
      }
    }
    co_return {};
  }

  /// A record that ended before the row was made belongs to an earlier call of the same id, since purged.
  [[nodiscard]] const FinalizationEnvelope* record_of(const store::CallRow& row) const {
    const auto record = journal_.find(row.call_id);
    return record != journal_.end() && record->second.cdr.end_time >= row.created_at ? &record->second : nullptr;
  }

  /// The two journals have a thread each, so a crash can fall between a callback and the record that came before it.
  [[nodiscard]] std::optional<FinalizationEnvelope> reported_record(const CallEntry& call) const {
    const auto callback = callbacks_.find(call.row.call_id);
    if (callback == callbacks_.end()) return std::nullopt;
    auto record = record_from_callback(call, callback->second);
    if (record && record->cdr.end_time < call.row.created_at) record.reset();
    return record;
  }

  Task<CallResult<>> apply_record(FinalizationEnvelope record) {
    CO_TRY(co_await db().finalize_attempt(record.cdr.call_id, record.status, record.attempt));
    count_repairs();
    co_return {};
  }

  Task<CallResult<>> finish_unfinished_calls() {
    CO_TRY_ASSIGN(const auto calls, co_await read_calls());
    std::vector<const CallEntry*> interrupted;
    for (const CallEntry& call : calls) {
      if (CallStatus::is_terminal(call.row.status)) continue;
      if (const FinalizationEnvelope* record = record_of(call.row)) {
        CO_TRY(co_await apply_record(*record));
      } else if (const auto reported = reported_record(call)) {
        CO_TRY(co_await write_record(*reported));
        CO_TRY(co_await apply_record(*reported));
      } else if (call.row.status == CallStatus::in_progress) {
        interrupted.push_back(&call);
      }
    }
    if (interrupted.empty()) co_return {};
    LOG_INFO(controller_log, "reaping calls left in_progress by a previous run", {"count", interrupted.size()});
    for (const CallEntry* call : interrupted) CO_TRY(co_await reap(call));
    co_return {};
  }

  Task<CallResult<>> reap(const CallEntry* call) {
    const store::CallRow& row = call->row;
    LOG_WARN(controller_log, "call was in_progress at startup; finalizing as interrupted", {"call_id", row.call_id});
    const FinalizationEnvelope record = record_of_interruption(*call, store::now_timestamp());
    CO_TRY(co_await write_record(record));
    if (record.callback) CO_TRY(co_await enqueue_callback(row.call_id, *record.callback));
    CO_TRY(co_await apply_record(record));
    core::CallStats::global().record_call_outcome(row.direction, record.cdr.disposition);
    co_return {};
  }

  Task<CallResult<>> close_dangling_attempts() {
    const auto closed = co_await db().close_dangling_attempts();
    if (!closed)
      co_return fail(CallError::storage(fmt::format("reconcile close_dangling_attempts failed: {}", closed.error())));
    if (*closed > 0) {
      LOG_WARN(controller_log, "reconcile: closed dangling open attempts of already-final calls (CG-005)",
               {"count", *closed});
    }
    count_repairs(*closed);
    co_return {};
  }

  Task<CallResult<>> ensure_record(const CallEntry* call) {
    if (record_of(call->row) != nullptr || has_expired(call->row.updated_at)) co_return {};
    const auto reported = reported_record(*call);
    CO_TRY(co_await write_record(reported ? *reported : record_from_database(*call)));
    count_repairs();
    co_return {};
  }

  Task<CallResult<>> catch_up_callbacks() {
    for (const auto& [call_id, record] : journal_) {
      if (!record.callback || callbacks_.contains(call_id) || has_expired(record.cdr.end_time)) continue;
      CO_TRY(co_await enqueue_callback(call_id, *record.callback));
      count_repairs();
    }
    co_return {};
  }

  SharedController controller_;
  std::string retention_start_;  // Empty, and so before any time, when records are kept for ever.
  store::FinalizationMap journal_;
  store::CallbackStates callbacks_;
};

}  // namespace

Task<> reconcile_and_become_ready(SharedController controller) {
  Reconciliation reconciliation(controller);
  if (const auto reconciled = co_await reconciliation.run(); !reconciled) {
    LOG_ERROR(controller_log, "reconcile: startup reconciliation failed, daemon readiness remains false",
              {"error", reconciled.error()});
    co_return;
  }
  *controller->projection_ready = true;
  LOG_INFO(controller_log, "startup reconciliation completed successfully");
}

}  // namespace kelvaron::call
