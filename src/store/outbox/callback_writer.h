#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "store/journal/journal_file.h"
#include "store/outbox/outbox_state.h"
#include "store/timestamp.h"

namespace kelvaron::store {

/// Keeps the outbox and its journal in step: an event changes the state only once its line is written. Owned by the
/// journal's thread, which tells it the time and calls maintain after each command and each time-out.
class CallbackWriter {
 public:
  /// The time stamp of the moment, against which the retention is counted.
  using WallClock = std::function<std::string()>;

  /// Replays the journal when there is one, forgets the finished entries past the retention, and compacts the file
  /// when it is small and holds superseded lines: a larger one is left to maintain. Without a directory the outbox
  /// lives in memory alone.
  static Result<CallbackWriter> open(const std::optional<std::filesystem::path>& directory, uint64_t retention_days,
                                     std::shared_ptr<Disk> disk, Instant now, WallClock wall_clock = now_timestamp);

  /// For a sender that does not wait: the line is synced soon, with others, and tried again until it is written.
  void enqueue(EnqueueEvent event, Instant now);

  /// Succeeds once the event is durable; after a failure nothing has changed.
  Result<> record(CallbackEvent event);

  [[nodiscard]] const OutboxState& state() const { return state_; }

  /// Every entry whole, finished ones with the URL and payload read back from their Enqueue lines. Fails when one of
  /// those lines cannot be read, rather than give an entry without them.
  [[nodiscard]] Result<CallbackStates> snapshot() const;
  /// Those of the calls named that have an entry, likewise.
  [[nodiscard]] Result<CallbackStates> entries_of(const std::vector<std::string>& call_ids) const;
  /// Of every entry, in ascending order.
  [[nodiscard]] std::vector<std::string> call_ids() const;

  /// When on_timeout is due.
  [[nodiscard]] Instant deadline(Instant now) const;
  void on_timeout(Instant now);

  /// Syncs when that is due; once a day forgets the finished entries that have passed the retention, whose lines then
  /// count as superseded; and compacts when the superseded lines take as much room as the live ones, not until an
  /// hour has passed after a compaction that failed, twice as long after each further failure in a row, up to a day.
  void maintain(Instant now);

  /// While held, as through a start, maintain leaves the file as it is however much of it is superseded. Setting the
  /// flag returned, from any thread, lets the next maintain compact again.
  std::shared_ptr<std::atomic<bool>> hold_compaction();
  void allow_compaction() { compaction_allowed_->store(true); }

  /// One try at making everything durable before a stop. False when it must be tried again.
  bool try_finish(Instant /*now*/) { return persist_all(StopCause::Shutdown); }
  bool try_finish_unattended(Instant /*now*/) { return persist_all(StopCause::Disconnect); }

  /// For a stop that has run out of time: says what is left unwritten, and gives the number of records.
  size_t give_up() const;

  /// The records taken and not yet durable.
  [[nodiscard]] size_t unwritten() const { return unpersisted_.size() + unsynced_; }

 private:
  enum class StopCause { Shutdown, Disconnect };

  CallbackWriter(uint64_t retention_days, std::shared_ptr<Disk> disk, Instant now, bool in_memory_only,
                 WallClock wall_clock)
      : retention_days_(retention_days),
        disk_(std::move(disk)),
        wall_clock_(std::move(wall_clock)),
        state_(in_memory_only, in_memory_only ? 0 : retention_days),
        last_retry_(now),
        last_expiry_check_(now) {}

  Result<> append(CallbackEvent event, JournalFile::Sync sync);
  Result<> append_unsynced(const EnqueueEvent& event, Instant now);
  [[nodiscard]] Instant sync_due_at() const;
  bool sync(std::string_view failure_message, Instant now);
  [[nodiscard]] bool compaction_due_at_open(uint64_t lines) const;
  void forget_expired(Instant now);
  [[nodiscard]] bool superseded_enough() const;
  void compact(Instant now);
  void give_back_memory() const;
  [[nodiscard]] Result<std::optional<CallbackState>> whole_entry(std::string_view call_id,
                                                                 std::optional<base::FileDescriptor>& journal) const;
  void mark_synced();
  bool persist_all(StopCause cause);

  uint64_t retention_days_;
  std::shared_ptr<Disk> disk_;
  WallClock wall_clock_;
  std::optional<JournalFile> file_;
  OutboxState state_;
  std::vector<EnqueueEvent> unpersisted_;  // Their lines failed; they are not in the state yet.
  Instant last_retry_;
  Instant last_expiry_check_;
  std::shared_ptr<std::atomic<bool>> compaction_allowed_ = std::make_shared<std::atomic<bool>>(true);
  Instant compaction_retry_at_ = Instant::min();  // Later after a failed compaction.
  Duration compaction_backoff_{};                 // Longer after each failure in a row, none after a success.
  uint64_t file_bytes_ = 0;                       // Of the journal file, as far as this writer knows.
  size_t unsynced_ = 0;
  Instant first_unsynced_;
  std::optional<Instant> sync_retry_at_;  // Set after a failed sync.
};

}  // namespace kelvaron::store
