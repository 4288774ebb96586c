#include "store/cdr/day_files.h"

#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "store/journal/recovery.h"
#include "store/timestamp.h"

namespace kelvaron::store {
namespace {

namespace fs = std::filesystem;

constexpr JournalName journal_name{"finalization journal", cdr_log_target};

std::string day_of(const std::string& timestamp) {
  return timestamp.substr(0, timestamp.find('T'));
}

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

Result<FinalizationMap> load_finalization_journal(const fs::path& directory) {
  TRY_ASSIGN(const auto paths, list_journal_files(directory));
  Disk disk;
  FinalizationMap envelopes;
  for (const fs::path& path : paths) {
    TRY(recover_records<FinalizationEnvelope>(disk, path, journal_name, [&](FinalizationEnvelope envelope) {
      FinalizationEnvelope& latest = envelopes[envelope.cdr.call_id];
      latest = std::move(envelope);
    }));
  }
  return envelopes;
}

Result<> recover_journal_file(Disk& disk, const fs::path& path) {
  return recover_records<FinalizationEnvelope>(disk, path, journal_name, [](const FinalizationEnvelope&) {});
}

Result<> recover_journal_files(Disk& disk, const fs::path& directory) {
  TRY_ASSIGN(const auto paths, list_journal_files(directory));
  for (const fs::path& path : paths) TRY(recover_journal_file(disk, path));
  return {};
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
