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

/// Reads the file back, repairing a torn tail.
[[nodiscard]] Result<ReplayedJournal> replay_callback_journal(Disk& disk, const std::filesystem::path& path);

/// The repair of a replay alone.
[[nodiscard]] Result<> recover_callback_journal(Disk& disk, const std::filesystem::path& path);

/// Whether a compaction would leave out a finished entry: one older than `retention_days`, unless that is 0.
[[nodiscard]] bool has_expired_entries(const OutboxState& state, uint64_t retention_days);

/// Replaces the file, atomically, by one with at most two lines an entry, and returns its length. Pending entries are
/// written from memory; the Enqueue line of a finished one is copied from the old file, where the state says it lies.
/// Finished entries older than `retention_days` (0 keeps all) are left out, and leave the state too. Once the new file
/// is in place the state's places are those in it, even when the sync of the directory then fails.
[[nodiscard]] Result<uint64_t> compact_callback_journal(Disk& disk, const std::filesystem::path& path,
                                                        OutboxState& state, uint64_t retention_days);

/// The Enqueue line that lies at `span` of the open journal file.
[[nodiscard]] Result<EnqueueEvent> read_enqueue_line(int file, LineSpan span);

}  // namespace kelvaron::store
