#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "runtime/task.h"
#include "store/call_error.h"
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

  /// Writes what is pending and stops the writer.
  Task<Result<>> shutdown(Duration budget) const;

 private:
  using Thread = WriterThread<CdrWriter>;

  explicit FinalizationJournal(std::shared_ptr<Thread> thread) : thread_(std::move(thread)) {}

  std::shared_ptr<Thread> thread_;
};

}  // namespace kelvaron::store
