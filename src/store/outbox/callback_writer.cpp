#include "store/outbox/callback_writer.h"

#include "base/log.h"
#include "core/call_stats.h"
#include "store/outbox/outbox_file.h"

namespace kelvaron::store {
namespace {

constexpr size_t max_unsynced = 64;
constexpr Duration sync_interval = 100ms;
constexpr Duration retry_interval = 1s;
constexpr Duration idle_interval = 1h;
constexpr size_t compaction_appends = 2000;
constexpr Duration compaction_interval = 24h;

void report_failure(std::string_view message, std::initializer_list<base::LogField> fields) {
  core::CallStats::global().journal_write_errors.add();
  if (base::log_enabled(base::LogLevel::Error, outbox_log_target)) {
    base::log_event(base::LogLevel::Error, outbox_log_target, message, fields);
  }
}

}  // namespace

Result<CallbackWriter> CallbackWriter::open(const std::optional<std::filesystem::path>& directory,
                                            uint64_t retention_days, std::shared_ptr<Disk> disk, Instant now) {
  CallbackWriter writer(retention_days, disk, now);
  if (!directory) return writer;
  TRY(create_private_directory(*directory));
  const std::filesystem::path path = *directory / "active.journal";
  writer.file_.emplace(disk, path, recover_callback_journal);
  if (path_exists(path)) {
    TRY_ASSIGN(writer.state_, replay_callback_journal(*disk, path));
    LOG_INFO(outbox_log_target, "callback journal replayed successfully", {"count", writer.state_.entries().size()});
    TRY(compact_callback_journal(*disk, path, writer.state_, retention_days));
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
  if (!std::holds_alternative<EnqueueEvent>(event) && !state_.entries().contains(call_id_of(event))) return {};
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
  if (appends_since_compaction_ >= compaction_appends || now - last_compaction_ >= compaction_interval) compact(now);
}

bool CallbackWriter::persist_all(StopCause cause) {
  if (!file_) return true;
  const bool shutdown = cause == StopCause::Shutdown;
  for (EnqueueEvent& event : std::exchange(unpersisted_, {})) {
    if (!append(event, JournalFile::Sync::Later)) unpersisted_.push_back(std::move(event));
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
  }
  return synced.has_value();
}

Result<> CallbackWriter::append(CallbackEvent event, JournalFile::Sync sync) {
  if (file_) {
    if (const auto appended = file_->append(journal_line(event), sync); !appended) {
      const auto& [cause, cut_back_failure] = appended.error();
      if (!cut_back_failure) return fail(cause);
      return fail(
          base::Error(fmt::format("callback append failed ({}); rollback failed ({})", cause, *cut_back_failure)));
    }
    ++appends_since_compaction_;
  }
  state_.apply(std::move(event));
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

void CallbackWriter::compact(Instant now) {
  if (!sync("sync before callback journal compaction failed", now)) return;
  file_->close_for_replacement();
  if (const auto compacted = compact_callback_journal(*disk_, file_->path(), state_, retention_days_); !compacted) {
    LOG_ERROR(outbox_log_target, "periodic callback journal compaction failed", {"error", compacted.error()});
    return;
  }
  last_compaction_ = now;
  appends_since_compaction_ = 0;
}

void CallbackWriter::mark_synced() {
  unsynced_ = 0;
  sync_retry_at_.reset();
}

}  // namespace kelvaron::store
