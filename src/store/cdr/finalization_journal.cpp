#include "store/cdr/finalization_journal.h"

#include "store/cdr/cdr_writer.h"
#include "store/cdr/day_files.h"
#include "store/journal/writer_thread.h"

namespace kelvaron::store {
namespace {

constexpr WriterTexts texts{
    .thread_name = "cdr-writer",
    .role = "the CDR journal's writer",
    .log_target = cdr_log_target,
    .command_timed_out = "CDR shutdown command timed out",
    .disconnected = "CDR writer disconnected before shutdown",
    .flush_timed_out = "CDR shutdown flush timed out",
    .acknowledgement_dropped = "CDR shutdown acknowledgement dropped",
    .exit_timed_out = "shutdown timed out",
    .panicked = "CDR writer thread panicked",
    .left_running =
        "CDR finalization journal writer is stuck in the disk and was left running with records not yet durable; the "
        "next start rebuilds those it did not write from the database, and records a call still in progress there as "
        "failed with no talk time",
};

}  // namespace

Task<Result<FinalizationJournal>> FinalizationJournal::start(std::optional<std::filesystem::path> directory,
                                                             uint64_t retention_days, std::shared_ptr<Disk> disk) {
  return runtime::run_blocking([=]() -> Result<FinalizationJournal> {
    TRY_ASSIGN(CdrWriter writer, CdrWriter::open(directory, retention_days, disk, disk_time()));
    std::optional<FinalizationIndex> index = writer.take_index();
    TRY_ASSIGN(auto thread, Thread::start(std::move(writer), texts));
    return FinalizationJournal(std::move(thread), std::move(index));
  });
}

Result<> FinalizationJournal::append(FinalizationEnvelope envelope) const {
  return in_words(
      thread_->send([envelope = std::move(envelope)](CdrWriter& writer) { writer.append(envelope, disk_time()); }, 1));
}

Task<CallResult<>> FinalizationJournal::write_and_sync(FinalizationEnvelope envelope) const {
  auto write = [envelope = std::move(envelope)](CdrWriter& writer) {
    return writer.write_and_sync(envelope, disk_time());
  };
  return as_call_result(Thread::request(thread_, std::move(write), 1), CallError::storage("channel full"));
}

std::optional<FinalizationIndex> FinalizationJournal::take_startup_index() const {
  return std::exchange(*startup_index_->lock(), std::nullopt);
}

Task<Result<>> FinalizationJournal::shutdown(Duration budget) const {
  return Thread::shutdown(thread_, budget);
}

}  // namespace kelvaron::store
