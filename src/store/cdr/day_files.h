#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include "store/finalization.h"
#include "store/journal/disk.h"
#include "store/journal/recovery.h"

// The CDR journal on disk: one file for each UTC day, as in "2026-01-31.journal". These calls block.

namespace kelvaron::store {

inline constexpr std::string_view cdr_log_target = "kelvaron_call::cdr";

/// Where the latest record of each call lies in the day files, with the little that start-up reconciliation decides on
/// without reading the record back: a few dozen bytes a call where the records hold kilobytes.
class FinalizationIndex {
 public:
  struct Entry {
    std::string end_time;
    bool has_callback = false;
    uint32_t file = 0;
    LineSpan line;
  };

  /// Reads every day file once, repairing torn tails. Only while the journal's writer has nothing to write: a line on
  /// its way to the disk looks torn.
  [[nodiscard]] static Result<FinalizationIndex> build(Disk& disk, const std::filesystem::path& directory);

  [[nodiscard]] const Entry* find(const std::string& call_id) const;
  /// Whether the journal had a file for that day, as in "2026-01-31".
  [[nodiscard]] bool has_day(std::string_view day) const;
  [[nodiscard]] const std::unordered_map<std::string, Entry>& entries() const { return entries_; }

  /// The record itself, from its line.
  [[nodiscard]] Result<FinalizationEnvelope> read(const Entry& entry) const;

 private:
  std::vector<std::filesystem::path> files_;
  std::unordered_map<std::string, Entry> entries_;
};

/// The repairs that building the index makes, for one file alone, in constant memory.
[[nodiscard]] Result<> recover_journal_file(Disk& disk, const std::filesystem::path& path);

[[nodiscard]] std::filesystem::path todays_journal_file(const std::filesystem::path& directory);

/// "2026-01-31" of "2026-01-31T23:59:59".
[[nodiscard]] std::string day_of(const std::string& timestamp);

/// Removes the files of days more than `retention_days` back; 0 keeps all. Failures are only logged.
void purge_expired_journal_files(Disk& disk, const std::filesystem::path& directory, uint64_t retention_days);

}  // namespace kelvaron::store
