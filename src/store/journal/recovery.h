#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/json_record.h"
#include "store/journal/disk.h"

namespace kelvaron::store {

/// What a journal is called in errors and in the log.
struct JournalName {
  std::string_view name;
  std::string_view log_target;
};

/// Where a line's text lies in its file, without the white space around it and without its line feed.
struct LineSpan {
  uint64_t offset = 0;
  size_t length = 0;

  bool operator==(const LineSpan&) const = default;
};

/// Takes the record on a line, or says why there is none.
using LineReader = std::function<base::JsonResult<>(std::string_view line, LineSpan span)>;

/// Gives each line that is not blank to `read`, and repairs what a crash during an append can leave. A last line that
/// cannot be read is cut off and added to the ".quarantine" file beside the journal; one that only lacks its line feed
/// gets it. Damage anywhere else is not ours to guess at: it fails the recovery, and the file stays as it is.
[[nodiscard]] Result<> recover_lines(Disk& disk, const std::filesystem::path& path, JournalName journal,
                                     const LineReader& read);

/// The same for lines that each hold a Record, which `take` gets in file order, with the line's place when it asks.
template <class Record, class Take>
[[nodiscard]] Result<> recover_records(Disk& disk, const std::filesystem::path& path, JournalName journal, Take take) {
  return recover_lines(disk, path, journal, [&](std::string_view line, LineSpan span) -> base::JsonResult<> {
    TRY_ASSIGN(Record record, base::read_json<Record>(line));
    if constexpr (std::is_invocable_v<Take&, Record, LineSpan>) {
      take(std::move(record), span);
    } else {
      take(std::move(record));
    }
    return {};
  });
}

/// Reads back the text of one line whose place a recovery gave.
[[nodiscard]] Result<std::string> read_line_at(int file, LineSpan span);

}  // namespace kelvaron::store
