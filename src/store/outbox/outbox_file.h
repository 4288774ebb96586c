#pragma once

#include <filesystem>

#include "store/journal/disk.h"
#include "store/outbox/outbox_state.h"

// The callback journal on disk. These calls block.

namespace kelvaron::store {

struct ReplayedJournal {
  OutboxState state;
  uint64_t lines = 0;  ///< Those that hold a record.
  uint64_t bytes = 0;  ///< The file's length after its repair.
};

/// Reads the file back, repairing a torn tail. The state keeps the finished entries that have expired, but for those
/// whose call was enqueued again after they passed the retention (`retention_days`, 0 keeps all).
[[nodiscard]] Result<ReplayedJournal> replay_callback_journal(Disk& disk, const std::filesystem::path& path,
                                                              uint64_t retention_days);

/// The repair of a replay alone.
[[nodiscard]] Result<> recover_callback_journal(Disk& disk, const std::filesystem::path& path);

/// Replaces the file, atomically, by one with at most two lines an entry, and returns its length. Pending entries are
/// written from memory; the Enqueue line of a finished one is copied from the old file, where the state says it lies.
/// Finished entries older than `retention_days` (0 keeps all), counted back from the time stamp `now`, are left out,
/// and leave the state too. Once the new file
/// is in place the state's places are those in it, even when the sync of the directory then fails. A replacement that
/// does not take the old file's place is removed.
[[nodiscard]] Result<uint64_t> compact_callback_journal(Disk& disk, const std::filesystem::path& path,
                                                        OutboxState& state, uint64_t retention_days,
                                                        std::string_view now);

/// The Enqueue line that lies at `span` of the open journal file.
[[nodiscard]] Result<EnqueueEvent> read_enqueue_line(int file, LineSpan span);

}  // namespace kelvaron::store
