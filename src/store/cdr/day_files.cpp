#include "store/cdr/day_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "store/journal/recovery.h"
#include "store/timestamp.h"

namespace kelvaron::store {
namespace {

namespace fs = std::filesystem;

constexpr JournalName journal_name{"finalization journal", cdr_log_target};

// Oldest first.
Result<std::vector<fs::path>> list_journal_files(const fs::path& directory) {
  if (!path_exists(directory)) return {};
  TRY_ASSIGN(auto paths, list_directory(directory));
  std::erase_if(paths, [](const fs::path& path) {
    std::error_code ignored;
    return path.extension() != ".journal" || !fs::is_regular_file(path, ignored);
  });
  std::ranges::sort(paths);
  return paths;
}

}  // namespace

std::string day_of(const std::string& timestamp) {
  return timestamp.substr(0, timestamp.find('T'));
}

Result<FinalizationIndex> FinalizationIndex::build(Disk& disk, const fs::path& directory) {
  FinalizationIndex index;
  TRY_ASSIGN(index.files_, list_journal_files(directory));
  for (uint32_t file = 0; file < index.files_.size(); ++file) {
    TRY(recover_records<FinalizationEnvelope>(
        disk, index.files_[file], journal_name, [&](FinalizationEnvelope envelope, LineSpan line) {
          Entry& latest = index.entries_[envelope.cdr.call_id];
          latest = {std::move(envelope.cdr.end_time), envelope.callback.has_value(), file, line};
        }));
  }
  return index;
}

const FinalizationIndex::Entry* FinalizationIndex::find(const std::string& call_id) const {
  const auto found = entries_.find(call_id);
  return found == entries_.end() ? nullptr : &found->second;
}

bool FinalizationIndex::has_day(std::string_view day) const {
  return std::ranges::any_of(files_, [&](const fs::path& file) { return file.stem() == day; });
}

Result<FinalizationEnvelope> FinalizationIndex::read(const Entry& entry) const {
  TRY_ASSIGN(const base::FileDescriptor file, base::open_file(files_.at(entry.file), O_RDONLY));
  TRY_ASSIGN(const std::string line, read_line_at(file.get(), entry.line));
  auto envelope = parse_finalization_envelope(line);
  if (!envelope) return fail(base::Error(envelope.error().to_string()));
  return std::move(*envelope);
}

Result<> recover_journal_file(Disk& disk, const fs::path& path) {
  return recover_records<FinalizationEnvelope>(disk, path, journal_name, [](const FinalizationEnvelope&) {});
}

fs::path todays_journal_file(const fs::path& directory) {
  return directory / (day_of(now_timestamp()) + ".journal");
}

void purge_expired_journal_files(Disk& disk, const fs::path& directory, uint64_t retention_days) {
  if (retention_days == 0) return;
  const std::string cutoff = day_of(timestamp_days_ago(retention_days));
  bool removed = false;
  for (const fs::path& path : list_journal_files(directory).value_or(std::vector<fs::path>())) {
    const std::string day = path.stem();
    if (day >= cutoff || !base::parse_utc(day + "T00:00:00")) continue;
    if (::unlink(path.c_str()) == 0) {
      removed = true;
    } else {
      const base::Error error = base::os_error();
      LOG_WARN(cdr_log_target, "CDR journal file purge failed", {"file", path.filename()}, {"error", error});
    }
  }
  if (!removed) return;
  if (const auto synced = disk.fsync_dir(directory); !synced) {
    LOG_WARN(cdr_log_target, "CDR journal directory sync after purge failed", {"error", synced.error()});
  }
}

}  // namespace kelvaron::store
