#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "store/cdr/day_files.h"
#include "store/finalization.h"
#include "store/journal/journal_file.h"

namespace kelvaron::store {

/// Gathers records and writes them together, so that a burst of call ends costs one disk sync. A batch that fails stays
/// and is tried again with the records that came since. Owned by the journal's thread, which tells it the time.
class CdrWriter {
 public:
  /// The file of the current day in a directory.
  using DayFile = std::function<std::filesystem::path(const std::filesystem::path& directory)>;

  /// Prepares the directory, and purges, repairs and indexes its files. Without a directory, records are discarded.
  static Result<CdrWriter> open(std::optional<std::filesystem::path> directory, uint64_t retention_days,
                                std::shared_ptr<Disk> disk, Instant now, DayFile day_file = todays_journal_file);

  /// What the files held when they were opened, for the first who asks.
  [[nodiscard]] std::optional<FinalizationIndex> take_index() { return std::exchange(index_, std::nullopt); }

  /// Writes the batch once it holds 64 records. While the disk fails, the batch waits for the retry instead.
  void append(const FinalizationEnvelope& envelope, Instant now);

  /// After a failure the record is still pending, and may yet be written.
  Result<> write_and_sync(const FinalizationEnvelope& envelope, Instant now);

  /// When on_timeout is due.
  [[nodiscard]] Instant deadline(Instant now) const;
  void on_timeout(Instant now);

  /// Nothing is due after a step: the count rule is the append's, and the time rule the time-out's.
  void maintain(Instant /*now*/) {}

  /// One try at writing what is pending before a stop. False when it must be tried again.
  bool try_finish(Instant now);

  /// The one try when nobody waits for the outcome; after it there is nothing more to do.
  bool try_finish_unattended(Instant now);

  /// For a stop that has run out of time: says what is left unwritten, and gives the number of records.
  size_t give_up() const;

  /// The records taken and not yet durable.
  [[nodiscard]] size_t unwritten() const { return pending_; }

 private:
  CdrWriter(std::optional<std::filesystem::path> directory, uint64_t retention_days, std::shared_ptr<Disk> disk,
            Instant now, DayFile day_file)
      : directory_(std::move(directory)),
        retention_days_(retention_days),
        disk_(std::move(disk)),
        day_file_(std::move(day_file)),
        last_flush_(now) {}

  void add(const FinalizationEnvelope& envelope);
  Result<> flush(Instant now);
  Result<> flush_batch();
  void repair_earlier_days();

  std::optional<std::filesystem::path> directory_;
  uint64_t retention_days_;
  std::shared_ptr<Disk> disk_;
  DayFile day_file_;
  std::optional<JournalFile> file_;  // Of the day of the last flush.
  /// Of earlier days, while the tail of a failed append may still lie in them.
  std::vector<JournalFile> earlier_days_;
  std::string batch_;  // The pending lines.
  size_t pending_ = 0;
  Instant last_flush_;
  bool failed_ = false;
  std::optional<FinalizationIndex> index_;
};

}  // namespace kelvaron::store
