#pragma once

#include <cstddef>
#include <cstdint>

#include "base/time.h"

namespace kelvaron::bench {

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
  Duration day_purge{};  ///< Of one day's calls from the database.
  size_t day_purge_calls = 0;
};

/// Throws when the daemon does not become ready on the history.
[[nodiscard]] HistoryFigures measure_history(size_t calls);

}  // namespace kelvaron::bench
