#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "store/call_error.h"
#include "store/journal/disk.h"
#include "store/outbox/outbox_state.h"

namespace kelvaron::store {

class CallbackWriter;
template <class Writer>
class WriterThread;

/// The durable outbox of result callbacks, kept by the thread "callback-writer". Copies share that thread; when the
/// last goes without a shutdown, it still persists what it holds. Nothing here waits for room in its queue.
class CallbackJournal {
 public:
  /// Replays the journal first. Finished entries older than `retention_days` are forgotten; 0 keeps all. A small file
  /// with superseded lines is compacted at once; a larger one no earlier than allow_compaction. Without a directory
  /// nothing survives a restart.
  static Task<Result<CallbackJournal>> open(std::optional<std::filesystem::path> directory, uint64_t retention_days,
                                            std::shared_ptr<Disk> disk = Disk::real());

  /// Never waits. Fails when the writer's queue is full or the writer has stopped. A call that already has an entry
  /// keeps it.
  [[nodiscard]] Result<> enqueue(std::string call_id, std::string url, std::string payload) const;

  // These return once the change is on disk, and give ShuttingDown when the writer does not take it. A call without an
  // entry is no error.
  Task<CallResult<>> enqueue_synced(std::string call_id, std::string url, std::string payload) const;
  Task<CallResult<>> mark_delivered(std::string call_id) const;
  Task<CallResult<>> reschedule(std::string call_id, int64_t attempts, std::string error,
                                std::string next_retry_at) const;
  Task<CallResult<>> mark_dead(std::string call_id, int64_t attempts, std::string error) const;

  /// The oldest pending entries that are due at the time stamp `now`.
  Task<Result<std::vector<CallbackState>>> get_due_batch(std::string now, size_t limit) const;
  Task<Result<size_t>> pending_count() const;
  /// Every entry whole. A finished entry's URL and payload are read back from the journal file, so this costs a read
  /// of the file for a long history: to learn which calls have an entry, ask for call_ids.
  Task<Result<CallbackStates>> snapshot() const;
  /// The entries of the calls named, whole; calls without one are left out.
  Task<Result<CallbackStates>> entries_of(std::vector<std::string> call_ids) const;
  /// The calls that have an entry, in ascending order.
  Task<Result<std::vector<std::string>>> call_ids() const;

  /// For once the start is over: from its next step on the writer compacts its file whenever enough of it is
  /// superseded. Never fails, however full the writer's queue.
  void allow_compaction() const;

  /// Persists what is pending and stops the writer.
  Task<Result<>> shutdown(Duration budget) const;

 private:
  using Thread = WriterThread<CallbackWriter>;

  CallbackJournal(std::shared_ptr<Thread> thread, std::shared_ptr<std::atomic<bool>> compaction_allowed)
      : thread_(std::move(thread)), compaction_allowed_(std::move(compaction_allowed)) {}
  Task<CallResult<>> record(CallbackEvent event) const;

  std::shared_ptr<Thread> thread_;
  std::shared_ptr<std::atomic<bool>> compaction_allowed_;  // Read by the writer at each step.
};

}  // namespace kelvaron::store
