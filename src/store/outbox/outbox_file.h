#pragma once

#include <filesystem>

#include "store/journal/disk.h"
#include "store/outbox/outbox_state.h"

// The callback journal on disk. These calls block.

namespace kelvaron::store {

/// Reads the file back, repairing a torn tail.
[[nodiscard]] Result<OutboxState> replay_callback_journal(Disk& disk, const std::filesystem::path& path);

/// The repair of a replay alone.
[[nodiscard]] Result<> recover_callback_journal(Disk& disk, const std::filesystem::path& path);

/// Replaces the file, atomically, by one with at most two lines an entry. Finished entries older than `retention_days`
/// are left out; 0 keeps all.
[[nodiscard]] Result<> compact_callback_journal(Disk& disk, const std::filesystem::path& path, const OutboxState& state,
                                                uint64_t retention_days);

}  // namespace kelvaron::store
