#include "store/outbox/outbox_file.h"

#include <fcntl.h>

#include "store/journal/recovery.h"
#include "store/timestamp.h"

namespace kelvaron::store {
namespace {

constexpr JournalName journal_name{"callback journal", outbox_log_target};
constexpr size_t write_size = 64 * 1024;

std::string lines_of(const CallbackState& entry) {
  std::string lines = journal_line(EnqueueEvent{entry.call_id, entry.url, entry.payload, entry.created_at});
  const std::string error = entry.last_error.value_or("");
  if (entry.status == CallbackStatus::Dead) {
    lines += journal_line(DeadEvent{entry.call_id, entry.attempts, error});
  } else if (entry.status == CallbackStatus::Delivered) {
    lines += journal_line(DeliveredEvent{entry.call_id});
  } else if (entry.attempts > 0) {
    lines += journal_line(RetryEvent{entry.call_id, entry.attempts, entry.next_retry_at, error});
  }
  return lines;
}

Result<> write_entries(Disk& disk, const std::filesystem::path& path, const OutboxState& state,
                       uint64_t retention_days) {
  const std::string cutoff = timestamp_days_ago(retention_days) + 'Z';
  TRY_ASSIGN(const base::FileDescriptor file, open_private_file(path, O_WRONLY | O_TRUNC));
  std::string lines;
  for (const auto& [call_id, entry] : state.entries()) {
    if (retention_days != 0 && entry.status != CallbackStatus::Pending && entry.created_at < cutoff) continue;
    lines += lines_of(entry);
    if (lines.size() >= write_size) TRY(disk.write(file.get(), std::exchange(lines, {})));
  }
  TRY(disk.write(file.get(), lines));
  return disk.sync(file.get());
}

}  // namespace

Result<OutboxState> replay_callback_journal(Disk& disk, const std::filesystem::path& path) {
  OutboxState state;
  TRY(recover_records<CallbackJournalRecord>(
      disk, path, journal_name, [&](CallbackJournalRecord record) { state.apply(std::move(record.event)); }));
  return state;
}

Result<> recover_callback_journal(Disk& disk, const std::filesystem::path& path) {
  return recover_records<CallbackJournalRecord>(disk, path, journal_name, [](const CallbackJournalRecord&) {});
}

Result<> compact_callback_journal(Disk& disk, const std::filesystem::path& path, const OutboxState& state,
                                  uint64_t retention_days) {
  const std::filesystem::path replacement = path.native() + ".tmp";
  TRY(create_private_directory(path.parent_path()));
  TRY(write_entries(disk, replacement, state, retention_days));
  TRY(disk.rename(replacement, path));
  return disk.fsync_dir(path.parent_path());
}

}  // namespace kelvaron::store
