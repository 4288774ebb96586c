#include "store/cdr/cdr_writer.h"

#include "base/log.h"
#include "core/call_stats.h"
#include "store/cdr/day_files.h"

namespace kelvaron::store {
namespace {

constexpr size_t full_batch = 64;
constexpr Duration flush_interval = 100ms;
constexpr Duration retry_interval = 1s;
constexpr Duration idle_interval = 1h;

}  // namespace

Result<CdrWriter> CdrWriter::open(std::optional<std::filesystem::path> directory, uint64_t retention_days,
                                  std::shared_ptr<Disk> disk, Instant now, DayFile day_file) {
  std::optional<FinalizationIndex> index;
  if (directory) {
    TRY(create_private_directory(*directory));
    purge_expired_journal_files(*disk, *directory, retention_days);
    TRY_ASSIGN(index, FinalizationIndex::build(*disk, *directory));
  }
  CdrWriter writer(std::move(directory), retention_days, std::move(disk), now, std::move(day_file));
  writer.index_ = std::move(index);
  return writer;
}

void CdrWriter::append(const FinalizationEnvelope& envelope, Instant now) {
  add(envelope);
  // A failing disk would otherwise be given the whole growing batch again at every record.
  if (pending_ >= full_batch && !failed_) on_timeout(now);
}

Result<> CdrWriter::write_and_sync(const FinalizationEnvelope& envelope, Instant now) {
  add(envelope);
  auto flushed = flush(now);
  if (!flushed) {
    LOG_ERROR(cdr_log_target, "CDR finalization journal write/sync failure during WriteAndSync",
              {"error", flushed.error()});
  }
  return flushed;
}

Instant CdrWriter::deadline(Instant now) const {
  if (pending_ == 0) return now + idle_interval;
  return last_flush_ + (failed_ ? retry_interval : flush_interval);
}

void CdrWriter::on_timeout(Instant now) {
  if (pending_ == 0) return;
  if (const auto flushed = flush(now); !flushed) {
    LOG_ERROR(cdr_log_target, "CDR finalization journal write/sync failure", {"error", flushed.error()});
  }
}

bool CdrWriter::try_finish(Instant now) {
  const auto flushed = flush(now);
  if (!flushed) {
    LOG_ERROR(cdr_log_target, "CDR finalization journal shutdown flush failed; retrying", {"error", flushed.error()},
              {"pending", pending_});
  }
  return flushed.has_value();
}

bool CdrWriter::try_finish_unattended(Instant now) {
  if (const auto flushed = flush(now); !flushed) {
    LOG_ERROR(cdr_log_target, fmt::format("CDR finalization journal shutdown flush failed, lost {} records", pending_),
              {"error", flushed.error()});
  }
  return true;
}

// At the next start each such call is finalized from the database: as recorded there, or as failed when the database
// could not record its end either.
size_t CdrWriter::give_up() const {
  LOG_ERROR(cdr_log_target,
            "CDR finalization journal stopped with records not written; the next start rebuilds them from the "
            "database, and records a call still in progress there as failed with no talk time",
            {"records", pending_});
  return pending_;
}

void CdrWriter::add(const FinalizationEnvelope& envelope) {
  batch_ += base::write_json(envelope) + '\n';
  ++pending_;
}

Result<> CdrWriter::flush(Instant now) {
  last_flush_ = now;
  auto flushed = directory_ && pending_ > 0 ? flush_batch() : Result<>();
  failed_ = !flushed;
  if (failed_) {
    core::CallStats::global().journal_write_errors.add();
  } else {
    std::string().swap(batch_);  // It may have grown large while the disk was failing.
    pending_ = 0;
  }
  return flushed;
}

Result<> CdrWriter::flush_batch() {
  const std::filesystem::path path = day_file_(*directory_);
  if (!file_ || file_->path() != path) {
    // Today's records do not wait for yesterday's file: a failed append's tail is cut from it when the disk lets us.
    if (file_) earlier_days_.push_back(std::move(*file_));
    // A record is durable only once a later sync succeeds, so the sync after a cut-back is only tried.
    file_.emplace(disk_, path, recover_journal_file, JournalFile::CutBackSync::BestEffort);
  }
  repair_earlier_days();
  const auto appended = file_->append(batch_, JournalFile::Sync::Now);
  file_->close();
  if (!appended) {
    if (const auto& failure = appended.error().cut_back_failure) {
      LOG_ERROR(cdr_log_target, "failed to truncate back to initial length after write failure", {"path", path},
                {"error", *failure});
    }
    return fail(appended.error().cause);
  }
  purge_expired_journal_files(*disk_, *directory_, retention_days_);
  return {};
}

void CdrWriter::repair_earlier_days() {
  std::erase_if(earlier_days_, [](JournalFile& file) {
    const auto repaired = file.repair();
    if (!repaired) {
      LOG_ERROR(cdr_log_target, "failed to truncate an earlier day's file back after a write failure",
                {"path", file.path()}, {"error", repaired.error()});
    }
    return repaired.has_value();
  });
}

}  // namespace kelvaron::store
