#pragma once

#include <cstddef>
#include <cstdint>

#include "base/time.h"

namespace kelvaron::bench {

/// That of the daemon's finished callbacks, by default.
inline constexpr int history_retention_days = 90;

/// Months of finished calls in a data directory, and what they cost the daemon that starts on them.
struct HistoryFigures {
  size_t calls = 0;
  uint64_t bytes_on_disk = 0;
  Duration start_to_ready{};
  Duration empty_start_to_ready{};
  size_t resident = 0;
  size_t empty_resident = 0;
  int load_days = 0;  ///< Simulated, of further calls with callbacks once the history is in place.
  size_t callbacks_a_day = 0;
  uint64_t appended = 0;  ///< By the outbox's writer, under that load.
  uint64_t written_by_compaction = 0;
  size_t compactions = 0;
  /// Of the last compaction: what was appended since the one before it (or since the start), and what it wrote.
  uint64_t cycle_appended = 0;
  uint64_t cycle_written = 0;
  /// Of the process that runs the outbox's writer: before it opens the journal, once it has, and the most after a
  /// daily expiry and after a compaction.
  size_t writer_resident_before = 0;
  size_t writer_resident_open = 0;
  size_t writer_resident_after_day = 0;
  size_t writer_resident_after_compaction = 0;
  size_t expired_calls = 0;          ///< Older than the retention, in the outbox journal alone.
  uint64_t live_at_start = 0;        ///< Of the outbox journal: what a compaction would write.
  uint64_t superseded_at_start = 0;  ///< The rest of the file, expired entries' lines among them.
  Duration day_purge{};              ///< Of one day's calls from the database.
  size_t day_purge_calls = 0;
};

/// Before the calls of the history, the outbox journal holds the callbacks of `expired_days` more days at the same
/// rate, past the retention: the database and the CDR journal have purged these calls, but the outbox's file keeps
/// their lines until enough of it is superseded for a compaction. Throws when the daemon does not become ready on the
/// history. The outbox's writer is then run alone through `load_days` simulated days.
[[nodiscard]] HistoryFigures measure_history(size_t calls, int expired_days = 10, int load_days = 190);

}  // namespace kelvaron::bench
