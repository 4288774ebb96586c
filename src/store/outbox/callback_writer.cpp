#include "store/outbox/callback_writer.h"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>

#include "base/log.h"
#include "core/call_stats.h"
#include "store/outbox/outbox_file.h"
#include "store/timestamp.h"

namespace kelvaron::store {
namespace {

constexpr size_t max_unsynced = 64;
constexpr Duration sync_interval = 100ms;
constexpr Duration retry_interval = 1s;
constexpr Duration idle_interval = 1h;
constexpr Duration expiry_interval = 24h;
/// A failed compaction of months of callbacks cost as much as a good one, and may fail for as long again: each failure
/// in a row doubles the wait, up to a day.
constexpr Duration compaction_retry_interval = 1h;
constexpr Duration longest_compaction_retry_interval = 24h;
/// Below this the superseded lines cost less to keep than a rewrite costs to make.
constexpr uint64_t least_superseded_bytes = 64 * 1024;

void report_failure(std::string_view message, std::initializer_list<base::LogField> fields) {
  core::CallStats::global().journal_write_errors.add();
  if (base::log_enabled(base::LogLevel::Error, outbox_log_target)) {
    base::log_event(base::LogLevel::Error, outbox_log_target, message, fields);
  }
}

// The lines that the entries take in a compacted file.
uint64_t live_lines(const OutboxState& state) {
  uint64_t lines = state.size() + state.finished().size();
  for (const auto& [call_id, entry] : state.pending()) lines += entry.state.attempts > 0 ? 1 : 0;
  return lines;
}

uint64_t length_of(const std::filesystem::path& path, uint64_t otherwise) {
  std::error_code failed;
  const uintmax_t length = std::filesystem::file_size(path, failed);
  return failed ? otherwise : length;
}

/// A compaction that a crash cut short leaves its new file behind, as large as the live part of the journal.
void remove_leftover_compaction(const std::filesystem::path& journal) {
  const std::filesystem::path leftover = journal.native() + ".tmp";
  std::error_code failed;
  const uintmax_t length = std::filesystem::file_size(leftover, failed);
  if (failed) return;
  if (std::filesystem::remove(leftover, failed)) {
    LOG_WARN(outbox_log_target, "removed the file of an unfinished callback journal compaction", {"path", leftover},
             {"bytes", length});
  } else {
    LOG_WARN(outbox_log_target, "could not remove the file of an unfinished callback journal compaction",
             {"path", leftover}, {"error", failed.message()});
  }
}

}  // namespace

Result<CallbackWriter> CallbackWriter::open(const std::optional<std::filesystem::path>& directory,
                                            uint64_t retention_days, std::shared_ptr<Disk> disk, Instant now,
                                            WallClock wall_clock) {
  CallbackWriter writer(retention_days, disk, now, !directory, std::move(wall_clock));
  if (!directory) return writer;
  TRY(create_private_directory(*directory));
  const std::filesystem::path path = *directory / "active.journal";
  remove_leftover_compaction(path);
  writer.file_.emplace(disk, path, recover_callback_journal);
  if (path_exists(path)) {
    TRY_ASSIGN(ReplayedJournal replayed, replay_callback_journal(*disk, path, retention_days));
    writer.state_ = std::move(replayed.state);
    writer.file_bytes_ = replayed.bytes;
    LOG_INFO(outbox_log_target, "callback journal replayed successfully", {"count", writer.state_.size()});
    writer.forget_expired(now);
    if (writer.compaction_due_at_open(replayed.lines)) {
      TRY_ASSIGN(writer.file_bytes_,
                 compact_callback_journal(*disk, path, writer.state_, retention_days, writer.wall_clock_()));
    }
  }
  return writer;
}

void CallbackWriter::enqueue(EnqueueEvent event, Instant now) {
  const auto appended = append_unsynced(event, now);
  if (appended) return;
  report_failure("failed to append callback Enqueue event", {{"error", appended.error()}});
  unpersisted_.push_back(std::move(event));
}

Result<> CallbackWriter::record(CallbackEvent event) {
  if (!std::holds_alternative<EnqueueEvent>(event) && !state_.contains(call_id_of(event))) return {};
  const std::string_view name = name_of(event);
  auto appended = append(std::move(event), JournalFile::Sync::Now);
  if (appended) {
    mark_synced();
  } else {
    report_failure(fmt::format("failed to append callback {} event", name), {{"error", appended.error()}});
  }
  return appended;
}

Instant CallbackWriter::deadline(Instant now) const {
  return std::min(unpersisted_.empty() ? now + idle_interval : last_retry_ + retry_interval, sync_due_at());
}

void CallbackWriter::on_timeout(Instant now) {
  last_retry_ = now;
  for (EnqueueEvent& event : std::exchange(unpersisted_, {})) {
    if (const auto appended = append_unsynced(event, now); !appended) {
      report_failure("failed to append callback Enqueue event on retry", {{"error", appended.error()}});
      unpersisted_.push_back(std::move(event));
    }
  }
}

void CallbackWriter::maintain(Instant now) {
  if (!file_) return;
  if (now >= sync_due_at()) sync("periodic callback journal sync failed", now);
  if (now - last_expiry_check_ >= expiry_interval) forget_expired(now);
  if (compaction_allowed_->load() && now >= compaction_retry_at_ && superseded_enough()) compact(now);
}

std::shared_ptr<std::atomic<bool>> CallbackWriter::hold_compaction() {
  compaction_allowed_->store(false);
  return compaction_allowed_;
}

// The lines of what is forgotten stay in the file until a compaction leaves them out, which replays the same: replay
// forgets them as well.
void CallbackWriter::forget_expired(Instant now) {
  last_expiry_check_ = now;
  const size_t expired = state_.forget_expired(retention_cutoff(wall_clock_(), retention_days_));
  if (expired != 0) {
    give_back_memory();
    LOG_INFO(outbox_log_target, "finished callbacks passed the retention", {"count", expired},
             {"retention_days", retention_days_});
  }
}

Result<CallbackStates> CallbackWriter::snapshot() const {
  std::optional<base::FileDescriptor> journal;
  CallbackStates entries;
  entries.reserve(state_.size());
  for (const auto& [call_id, entry] : state_.pending()) entries.emplace(call_id, entry.state);
  Result<> read;
  state_.finished().for_each([&](const FinishedEntry& entry) {
    if (!read) return;
    auto whole = whole_entry(entry.call_id, journal);
    if (!whole) {
      read = fail(std::move(whole.error()));
    } else if (*whole) {
      entries.emplace((*whole)->call_id, std::move(**whole));
    }
  });
  TRY(std::move(read));
  return entries;
}

Result<CallbackStates> CallbackWriter::entries_of(const std::vector<std::string>& call_ids) const {
  std::optional<base::FileDescriptor> journal;
  CallbackStates entries;
  for (const std::string& call_id : call_ids) {
    TRY_ASSIGN(auto whole, whole_entry(call_id, journal));
    if (whole) entries.insert_or_assign(call_id, std::move(*whole));
  }
  return entries;
}

std::vector<std::string> CallbackWriter::call_ids() const {
  std::vector<std::string> ids;
  ids.reserve(state_.size());
  for (const auto& [call_id, entry] : state_.pending()) ids.push_back(call_id);
  state_.finished().for_each([&](const FinishedEntry& entry) { ids.emplace_back(entry.call_id); });
  std::ranges::sort(ids);
  return ids;
}

// `journal` is opened at the first finished entry and then shared by the others.
Result<std::optional<CallbackState>> CallbackWriter::whole_entry(std::string_view call_id,
                                                                 std::optional<base::FileDescriptor>& journal) const {
  return state_.entry(call_id, [&](LineSpan span) -> Result<EnqueueEvent> {
    if (!journal) {
      if (!file_) return fail(base::Error("the callback journal has no file"));
      TRY_ASSIGN(journal, base::open_file(file_->path(), O_RDONLY));
    }
    auto enqueue = read_enqueue_line(journal->get(), span);
    if (!enqueue) {
      LOG_WARN(outbox_log_target, "finished callback's Enqueue line could not be read back", {"call_id", call_id},
               {"error", enqueue.error()});
      return fail(base::Error(
          fmt::format("the Enqueue line of callback {} could not be read back: {}", call_id, enqueue.error())));
    }
    return std::move(*enqueue);
  });
}

bool CallbackWriter::persist_all(StopCause cause) {
  if (!file_) return true;
  const bool shutdown = cause == StopCause::Shutdown;
  for (EnqueueEvent& event : std::exchange(unpersisted_, {})) {
    if (append(event, JournalFile::Sync::Later)) {
      ++unsynced_;
    } else {
      unpersisted_.push_back(std::move(event));
    }
  }
  if (!unpersisted_.empty()) {
    report_failure(shutdown ? "callback journal shutdown persistence failed; retrying"
                            : "callback journal disconnected with unpersisted records; retrying",
                   {{"pending", unpersisted_.size()}});
    return false;
  }
  const auto synced = file_->sync();
  if (!synced) {
    report_failure("callback journal sync failed; retrying",
                   {{"error", synced.error()}, {"operation", shutdown ? "shutdown" : "disconnect"}});
    return false;
  }
  mark_synced();
  return true;
}

// A lost Enqueue is made again at the next start from the call's CDR, or from its database row when that is lost too.
size_t CallbackWriter::give_up() const {
  const size_t unwritten = unpersisted_.size() + unsynced_;
  LOG_ERROR(outbox_log_target,
            "callback journal stopped with records not written; the next start enqueues those callbacks again from "
            "the CDR journal and the database",
            {"records", unwritten});
  return unwritten;
}

Result<> CallbackWriter::append(CallbackEvent event, JournalFile::Sync sync) {
  if (!file_) {
    state_.apply(std::move(event));
    return {};
  }
  const std::string line = journal_line(event);
  const auto appended = file_->append(line, sync);
  if (!appended) {
    const auto& [cause, cut_back_failure] = appended.error();
    if (!cut_back_failure) return fail(cause);
    return fail(
        base::Error(fmt::format("callback append failed ({}); rollback failed ({})", cause, *cut_back_failure)));
  }
  file_bytes_ = std::max(file_bytes_, *appended) + line.size();
  state_.apply(std::move(event), {*appended, line.size() - 1});
  return {};
}

Result<> CallbackWriter::append_unsynced(const EnqueueEvent& event, Instant now) {
  TRY(append(event, JournalFile::Sync::Later));
  if (file_ && unsynced_++ == 0) first_unsynced_ = now;
  return {};
}

Instant CallbackWriter::sync_due_at() const {
  if (unsynced_ == 0) return Instant::max();
  return sync_retry_at_.value_or(unsynced_ >= max_unsynced ? first_unsynced_ : first_unsynced_ + sync_interval);
}

bool CallbackWriter::sync(std::string_view failure_message, Instant now) {
  const auto synced = file_->sync();
  if (synced) {
    mark_synced();
  } else {
    report_failure(failure_message, {{"error", synced.error()}});
    sync_retry_at_ = now + retry_interval;
  }
  return synced.has_value();
}

// A small file is rewritten whenever it holds a line that is superseded, as a rewrite of it costs nothing; a large one
// is left to the running writer, so that a start never waits for it.
bool CallbackWriter::compaction_due_at_open(uint64_t lines) const {
  return lines > live_lines(state_) && file_bytes_ < least_superseded_bytes;
}

// When the lines that a compaction would leave out take at least as much room as those it would write, the bytes it
// writes stay below those appended, or forgotten at the retention, since the last one.
bool CallbackWriter::superseded_enough() const {
  const uint64_t live = state_.live_bytes();
  const uint64_t superseded = file_bytes_ > live ? file_bytes_ - live : 0;
  return superseded >= std::max(live, least_superseded_bytes);
}

void CallbackWriter::compact(Instant now) {
  compaction_backoff_ =
      std::clamp(2 * compaction_backoff_, compaction_retry_interval, longest_compaction_retry_interval);
  compaction_retry_at_ = now + compaction_backoff_;
  if (!sync("sync before callback journal compaction failed", now)) return;
  file_->close_for_replacement();
  const auto compacted = compact_callback_journal(*disk_, file_->path(), state_, retention_days_, wall_clock_());
  // Once the new file has taken the old one's place, the finished set has been built anew.
  give_back_memory();
  if (!compacted) {
    file_bytes_ = length_of(file_->path(), file_bytes_);
    LOG_ERROR(outbox_log_target, "periodic callback journal compaction failed", {"error", compacted.error()});
    return;
  }
  file_bytes_ = *compacted;
  compaction_retry_at_ = Instant::min();
  compaction_backoff_ = {};
}

// A rebuild of the finished set leaves the old one's blocks free in the heap, as large as the new set: without this,
// resident memory stays twice what months of entries need.
void CallbackWriter::give_back_memory() const {
  if (file_) ::malloc_trim(0);
}

void CallbackWriter::mark_synced() {
  unsynced_ = 0;
  sync_retry_at_.reset();
}

}  // namespace kelvaron::store
