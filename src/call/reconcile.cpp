#include "call/reconcile.h"

#include <malloc.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

std::vector<CallEntry> entries_of(std::vector<store::CallWithAttempts> calls) {
  std::vector<CallEntry> entries;
  entries.reserve(calls.size());
  for (store::CallWithAttempts& call : calls) entries.push_back({std::move(call.row), std::move(call.attempts)});
  return entries;
}

/// One run. What really happened is looked for before anything is made up: first the journal, then the old tables,
/// then the outbox. Months of finished calls pass through it as call ids and end times: a record, a callback or a row
/// is read whole only for the calls that need a repair, and the database hands over only the calls not yet final and
/// the final ones without a record.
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
    CO_TRY(co_await ensure_records());
    CO_TRY(co_await catch_up_callbacks());
    CO_TRY_ASSIGN(auto unfinished, co_await db().list_unfinished_calls());
    co_return co_await controller_->state_actor.request(&CallProjection::load, entries_of(std::move(unfinished)));
  }

 private:
  [[nodiscard]] const store::Db& db() const { return controller_->bookkeeping_db; }

  /// The day file of such a call has been purged on purpose, and its record must not come back.
  [[nodiscard]] bool has_expired(const std::string& end_time) const { return end_time < retention_start_; }

  /// What the database thread needs to pick the final calls without a record, owned by the filter that reads it: a
  /// run torn down by shutdown while the query is under way leaves nothing freed behind for that thread to read.
  struct RecordLookup {
    std::shared_ptr<const store::FinalizationIndex> journal;
    std::unordered_map<std::string, std::string> written_ends;
    std::string retention_start;

    [[nodiscard]] bool lacks_record(const std::string& call_id, const std::string& created_at,
                                    const std::string& updated_at) const {
      const std::string* end = nullptr;
      if (const auto written = written_ends.find(call_id); written != written_ends.end()) {
        end = &written->second;
      } else if (const store::FinalizationIndex::Entry* indexed = journal->find(call_id)) {
        end = &indexed->end_time;
      }
      return !covers(end, created_at) && updated_at >= retention_start;
    }
  };

  /// A record that ended before the row was made belongs to an earlier call of the same id, since purged.
  [[nodiscard]] static bool covers(const std::string* record_end, const std::string& created_at) {
    return record_end != nullptr && *record_end >= created_at;
  }

  Task<CallResult<>> load_journal() {
    const auto directory = controller_->config.cdr_dir;
    if (!directory) co_return {};
    if (auto index = controller_->finalization_journal.take_startup_index()) {
      journal_ = std::make_shared<const store::FinalizationIndex>(std::move(*index));
      co_return {};
    }
    auto index = co_await runtime::run_blocking([directory] {
      store::Disk disk;
      return store::FinalizationIndex::build(disk, *directory);
    });
    if (!index) co_return fail(CallError::from_io_error(index.error()));
    journal_ = std::make_shared<const store::FinalizationIndex>(std::move(*index));
    co_return {};
  }

  Task<CallResult<>> load_callbacks() {
    auto call_ids = co_await controller_->callback_journal.call_ids();
    if (!call_ids) co_return fail(callback_states_unavailable(call_ids.error()));
    outbox_ids_ = std::make_shared<const std::vector<std::string>>(std::move(*call_ids));
    co_return {};
  }

  static CallError callback_states_unavailable(const base::Error& error) {
    return CallError::storage(fmt::format("failed to load callback states: {}", error));
  }

  [[nodiscard]] bool has_callback(const std::string& call_id) const {
    return std::ranges::binary_search(*outbox_ids_, call_id) || added_callbacks_.contains(call_id);
  }

  /// The end time of the latest record of the call, written in this run or found in the journal.
  [[nodiscard]] const std::string* recorded_end(const std::string& call_id) const {
    if (const auto written = written_.find(call_id); written != written_.end()) return &written->second.cdr.end_time;
    const store::FinalizationIndex::Entry* indexed = journal_->find(call_id);
    return indexed != nullptr ? &indexed->end_time : nullptr;
  }

  [[nodiscard]] bool has_record(const std::string& call_id, const std::string& created_at) const {
    return covers(recorded_end(call_id), created_at);
  }

  Task<CallResult<FinalizationEnvelope>> read_record(std::string call_id) const {
    if (const auto written = written_.find(call_id); written != written_.end()) co_return written->second;
    const store::FinalizationIndex::Entry entry = *journal_->find(call_id);
    auto record = co_await runtime::run_blocking([journal = journal_, entry] { return journal->read(entry); });
    if (!record) co_return fail(CallError::from_io_error(record.error()));
    co_return std::move(*record);
  }

  Task<CallResult<>> write_record(FinalizationEnvelope record) {
    CO_TRY(co_await controller_->finalization_journal.write_and_sync(record));
    written_.insert_or_assign(record.cdr.call_id, record);
    co_return {};
  }

  Task<CallResult<>> enqueue_callback(std::string call_id, store::ResultCallback callback) {
    CO_TRY(co_await controller_->callback_journal.enqueue_synced(call_id, callback.url, callback.payload));
    if (!has_callback(call_id)) added_callbacks_.insert(std::move(call_id));
    co_return {};
  }

  /// The old tables may hold months of rows, and only those of calls that the journals lack are read whole.
  Task<CallResult<>> import_legacy_cdrs() {
    const auto unrecorded = [journal = journal_, retention_start = retention_start_](const std::string& call_id,
                                                                                     const std::string& end_time) {
      return journal->find(call_id) == nullptr && end_time >= retention_start;
    };
    CO_TRY_ASSIGN(const auto rows, co_await db().list_cdrs(unrecorded));
    for (const store::Cdr& cdr : rows) {
      if (recorded_end(cdr.call_id) != nullptr || has_expired(cdr.end_time)) continue;
      const char* const status = cdr.disposition == Disposition::answered ? CallStatus::completed : CallStatus::failed;
      CO_TRY(co_await write_record({.status = status, .attempt = store::NoAttempt{}, .cdr = cdr}));
    }
    co_return {};
  }

  Task<CallResult<>> import_legacy_callbacks() {
    const store::CallbackJournal& outbox = controller_->callback_journal;
    const auto not_in_outbox = [outbox_ids = outbox_ids_](const std::string& call_id) {
      return !std::ranges::binary_search(*outbox_ids, call_id);
    };
    CO_TRY_ASSIGN(const auto rows, co_await db().list_callback_outbox(not_in_outbox));
    for (const store::CallbackOutboxRow& row : rows) {
      if (has_callback(row.call_id)) continue;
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

  /// The two journals have a thread each, so a crash can fall between a callback and the record that came before it.
  Task<CallResult<std::optional<FinalizationEnvelope>>> reported_record(const CallEntry* call) const {
    const std::string& call_id = call->row.call_id;
    if (!has_callback(call_id)) co_return std::nullopt;
    auto callbacks = co_await controller_->callback_journal.entries_of({call_id});
    if (!callbacks) co_return fail(callback_states_unavailable(callbacks.error()));
    const auto callback = callbacks->find(call_id);
    if (callback == callbacks->end()) co_return std::nullopt;
    auto record = record_from_callback(*call, callback->second);
    if (record && record->cdr.end_time < call->row.created_at) record.reset();
    co_return record;
  }

  Task<CallResult<>> apply_record(FinalizationEnvelope record) {
    CO_TRY(co_await db().finalize_attempt(record.cdr.call_id, record.status, record.attempt));
    count_repairs();
    co_return {};
  }

  Task<CallResult<>> finish_unfinished_calls() {
    CO_TRY_ASSIGN(auto unfinished, co_await db().list_unfinished_calls());
    const std::vector<CallEntry> calls = entries_of(std::move(unfinished));
    std::vector<const CallEntry*> interrupted;
    for (const CallEntry& call : calls) {
      if (has_record(call.row.call_id, call.row.created_at)) {
        CO_TRY_ASSIGN(FinalizationEnvelope record, co_await read_record(call.row.call_id));
        CO_TRY(co_await apply_record(std::move(record)));
        continue;
      }
      CO_TRY_ASSIGN(auto reported, co_await reported_record(&call));
      if (reported) {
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

  /// The database runs the filter on its own thread, so the filter holds its own share of what it reads.
  Task<CallResult<>> ensure_records() {
    auto lookup =
        std::make_shared<RecordLookup>(RecordLookup{.journal = journal_, .retention_start = retention_start_});
    for (const auto& [call_id, record] : written_) lookup->written_ends.emplace(call_id, record.cdr.end_time);
    const auto lacks_record = [lookup = std::shared_ptr<const RecordLookup>(std::move(lookup))](
                                  const std::string& call_id, const std::string& created_at,
                                  const std::string& updated_at) {
      return lookup->lacks_record(call_id, created_at, updated_at);
    };
    CO_TRY_ASSIGN(auto final_calls, co_await db().list_final_calls(lacks_record));
    uint64_t from_database = 0;
    std::map<std::string, uint64_t> days_without_file;
    for (const CallEntry& call : entries_of(std::move(final_calls))) {
      CO_TRY_ASSIGN(const auto reported, co_await reported_record(&call));
      const FinalizationEnvelope record = reported ? *reported : record_from_database(call);
      if (!reported) ++from_database;
      const std::string day = store::day_of(record.cdr.end_time);
      if (controller_->config.cdr_dir && !journal_->has_day(day)) ++days_without_file[day];
      CO_TRY(co_await write_record(record));
      count_repairs();
    }
    warn_of_rebuilt_records(from_database, days_without_file);
    co_return {};
  }

  /// A record rebuilt from the rows is all that is left of a call: an operator must hear of it, and of a lost day.
  static void warn_of_rebuilt_records(uint64_t from_database,
                                      const std::map<std::string, uint64_t>& days_without_file) {
    for (const auto& [day, count] : days_without_file) {
      LOG_WARN(controller_log,
               "reconcile: the CDR journal has no file for a day of recorded calls; their records were rebuilt",
               {"day", day}, {"count", count});
    }
    if (from_database == 0) return;
    LOG_WARN(controller_log,
             "reconcile: records rebuilt from the database; they lack the codec, the RTP packet counts and who hung "
             "up",
             {"count", from_database});
  }

  Task<CallResult<>> catch_up_callbacks() {
    uint64_t enqueued = 0;
    for (const auto& [call_id, entry] : journal_->entries()) {
      if (written_.contains(call_id) || !entry.has_callback || has_callback(call_id) || has_expired(entry.end_time))
        continue;
      CO_TRY_ASSIGN(FinalizationEnvelope record, co_await read_record(call_id));
      if (!record.callback) continue;
      CO_TRY(co_await enqueue_callback(call_id, *record.callback));
      ++enqueued;
    }
    std::vector<std::pair<std::string, store::ResultCallback>> missing;
    for (const auto& [call_id, record] : written_) {
      if (record.callback && !has_callback(call_id) && !has_expired(record.cdr.end_time))
        missing.emplace_back(call_id, *record.callback);
    }
    for (auto& [call_id, callback] : missing) {
      CO_TRY(co_await enqueue_callback(call_id, std::move(callback)));
      ++enqueued;
    }
    count_repairs(enqueued);
    warn_of_resent_callbacks(enqueued);
    co_return {};
  }

  /// A lost or emptied callback journal sends every callback of the retention again: an operator must hear of it.
  void warn_of_resent_callbacks(uint64_t count) const {
    if (count == 0) return;
    LOG_WARN(controller_log,
             outbox_ids_->empty()
                 ? "reconcile: the callback journal was missing or empty; the callbacks of the recorded calls will be "
                   "sent again"
                 : "reconcile: callbacks of recorded calls were missing from the callback journal and will be sent "
                   "again",
             {"count", count});
  }

  SharedController controller_;
  std::string retention_start_;  // Empty, and so before any time, when records are kept for ever.
  std::shared_ptr<const store::FinalizationIndex> journal_ = std::make_shared<const store::FinalizationIndex>();
  std::unordered_map<std::string, FinalizationEnvelope> written_;  // By this run, which replace those in the journal.
  // Ascending, as the outbox had them, and shared with a filter that the database thread runs.
  std::shared_ptr<const std::vector<std::string>> outbox_ids_ = std::make_shared<const std::vector<std::string>>();
  std::unordered_set<std::string> added_callbacks_;  // By this run.
};

// A rewrite of a large outbox file waits for the end of the start, so that readiness never waits for it.
void allow_outbox_compaction(const SharedController& controller) {
  controller->callback_journal.allow_compaction();
}

}  // namespace

Task<> reconcile_and_become_ready(SharedController controller) {
  auto reconciliation = std::make_unique<Reconciliation>(controller);
  const auto reconciled = co_await reconciliation->run();
  reconciliation.reset();
  // The start read months of records: what it held goes back to the system rather than wait in the heap.
  ::malloc_trim(0);
  if (!reconciled) {
    LOG_ERROR(controller_log, "reconcile: startup reconciliation failed, daemon readiness remains false",
              {"error", reconciled.error()});
    allow_outbox_compaction(controller);
    co_return;
  }
  *controller->projection_ready = true;
  LOG_INFO(controller_log, "startup reconciliation completed successfully");
  allow_outbox_compaction(controller);
}

}  // namespace kelvaron::call
