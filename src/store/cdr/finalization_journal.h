#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/guarded.h"
#include "runtime/task.h"
#include "store/call_error.h"
#include "store/cdr/day_files.h"
#include "store/finalization.h"
#include "store/journal/disk.h"

namespace kelvaron::store {

class CdrWriter;
template <class Writer>
class WriterThread;

/// The durable record of every finished call, written by the thread "cdr-writer". Copies share that thread; when the
/// last goes without a shutdown, it tries once more to write what it holds. To read the journal, see day_files.h.
class FinalizationJournal {
 public:
  /// Purges and repairs the files first. Without a directory, records are accepted and discarded.
  static Task<Result<FinalizationJournal>> start(std::optional<std::filesystem::path> directory,
                                                 uint64_t retention_days, std::shared_ptr<Disk> disk = Disk::real());

  /// Never waits. Fails when the writer's queue is full or the writer has stopped.
  [[nodiscard]] Result<> append(FinalizationEnvelope envelope) const;

  /// Returns once the record is on disk. After a storage error it may still be written later.
  Task<CallResult<>> write_and_sync(FinalizationEnvelope envelope) const;

  /// Where the records lay when the journal started, for the one reader that needs them all: start-up reconciliation.
  /// Given once; afterwards, and without a directory, nothing.
  [[nodiscard]] std::optional<FinalizationIndex> take_startup_index() const;

  /// Writes what is pending and stops the writer.
  Task<Result<>> shutdown(Duration budget) const;

 private:
  using Thread = WriterThread<CdrWriter>;

  using StartupIndex = base::Guarded<std::optional<FinalizationIndex>>;

  FinalizationJournal(std::shared_ptr<Thread> thread, std::optional<FinalizationIndex> index)
      : thread_(std::move(thread)), startup_index_(std::make_shared<StartupIndex>(std::move(index))) {}

  std::shared_ptr<Thread> thread_;
  std::shared_ptr<StartupIndex> startup_index_;
};

}  // namespace kelvaron::store
