#include "store/outbox/callback_journal.h"

#include <tuple>

#include "store/journal/writer_thread.h"
#include "store/outbox/callback_writer.h"
#include "store/timestamp.h"

namespace kelvaron::store {
namespace {

constexpr WriterTexts texts{
    .thread_name = "callback-writer",
    .role = "the callback journal's writer",
    .log_target = outbox_log_target,
    .command_timed_out = "callback shutdown command timed out",
    .disconnected = "callback writer disconnected before shutdown",
    .flush_timed_out = "shutdown flush timed out",
    .acknowledgement_dropped = "shutdown flush timed out",
    .exit_timed_out = "shutdown thread exit timed out",
    .panicked = "callback writer thread panicked",
    .left_running =
        "callback journal writer is stuck in the disk and was left running with records not yet durable; the next "
        "start enqueues those callbacks again from the CDR journal and the database",
};

template <class Query, class T = std::invoke_result_t<Query&, const CallbackWriter&>>
Task<Result<T>> ask(std::shared_ptr<WriterThread<CallbackWriter>> thread, Query query) {
  auto read = [query = std::move(query)](CallbackWriter& writer) { return query(std::as_const(writer)); };
  co_return in_words(co_await WriterThread<CallbackWriter>::request(std::move(thread), std::move(read)));
}

/// For a query that can fail itself.
template <class Query, class R = std::invoke_result_t<Query&, const CallbackWriter&>>
Task<R> ask_fallible(std::shared_ptr<WriterThread<CallbackWriter>> thread, Query query) {
  auto answer = co_await ask(std::move(thread), std::move(query));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return std::move(*answer);
}

}  // namespace

Task<Result<CallbackJournal>> CallbackJournal::open(std::optional<std::filesystem::path> directory,
                                                    uint64_t retention_days, std::shared_ptr<Disk> disk) {
  return runtime::run_blocking([=]() -> Result<CallbackJournal> {
    TRY_ASSIGN(CallbackWriter writer, CallbackWriter::open(directory, retention_days, disk, disk_time()));
    auto compaction_allowed = writer.hold_compaction();
    TRY_ASSIGN(auto thread, Thread::start(std::move(writer), texts));
    return CallbackJournal(std::move(thread), std::move(compaction_allowed));
  });
}

Result<> CallbackJournal::enqueue(std::string call_id, std::string url, std::string payload) const {
  EnqueueEvent event{std::move(call_id), std::move(url), std::move(payload), now_timestamp()};
  return in_words(thread_->send(
      [event = std::move(event)](CallbackWriter& writer) mutable { writer.enqueue(std::move(event), disk_time()); },
      1));
}

Task<CallResult<>> CallbackJournal::enqueue_synced(std::string call_id, std::string url, std::string payload) const {
  return record(EnqueueEvent{std::move(call_id), std::move(url), std::move(payload), now_timestamp()});
}

Task<CallResult<>> CallbackJournal::mark_delivered(std::string call_id) const {
  return record(DeliveredEvent{std::move(call_id)});
}

Task<CallResult<>> CallbackJournal::reschedule(std::string call_id, int64_t attempts, std::string error,
                                               std::string next_retry_at) const {
  return record(RetryEvent{std::move(call_id), attempts, std::move(next_retry_at), std::move(error)});
}

Task<CallResult<>> CallbackJournal::mark_dead(std::string call_id, int64_t attempts, std::string error) const {
  return record(DeadEvent{std::move(call_id), attempts, std::move(error)});
}

Task<Result<std::vector<CallbackState>>> CallbackJournal::get_due_batch(std::string now, size_t limit) const {
  return ask(thread_,
             [now = std::move(now), limit](const CallbackWriter& writer) { return writer.state().due(now, limit); });
}

Task<Result<size_t>> CallbackJournal::pending_count() const {
  return ask(thread_, [](const CallbackWriter& writer) { return writer.state().pending_count(); });
}

Task<Result<CallbackStates>> CallbackJournal::snapshot() const {
  return ask_fallible(thread_, [](const CallbackWriter& writer) { return writer.snapshot(); });
}

Task<Result<CallbackStates>> CallbackJournal::entries_of(std::vector<std::string> call_ids) const {
  return ask_fallible(
      thread_, [call_ids = std::move(call_ids)](const CallbackWriter& writer) { return writer.entries_of(call_ids); });
}

Task<Result<std::vector<std::string>>> CallbackJournal::call_ids() const {
  return ask(thread_, [](const CallbackWriter& writer) { return writer.call_ids(); });
}

// The flag holds whatever the queue does; the empty command only spares a wait for the writer's next step, and may
// find the queue full.
void CallbackJournal::allow_compaction() const {
  compaction_allowed_->store(true);
  std::ignore = thread_->send([](CallbackWriter& /*writer*/) {});
}

Task<Result<>> CallbackJournal::shutdown(Duration budget) const {
  return Thread::shutdown(thread_, budget);
}

Task<CallResult<>> CallbackJournal::record(CallbackEvent event) const {
  auto write = [event = std::move(event)](CallbackWriter& writer) mutable { return writer.record(std::move(event)); };
  return as_call_result(Thread::request(thread_, std::move(write), 1), CallError::shutting_down());
}

}  // namespace kelvaron::store
