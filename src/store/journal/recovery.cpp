#include "store/journal/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvaron::store {
namespace {

// A busy day's journal is too large to hold whole.
class LineSource {
 public:
  explicit LineSource(int file) : file_(file) {}

  // The next line with its line feed, which the last may lack. Empty at the end.
  Result<std::string> next() {
    std::string line;
    while (!line.ends_with('\n')) {
      if (unread_.empty()) TRY(refill());
      if (unread_.empty()) break;
      const size_t length = std::min(unread_.find('\n'), unread_.size() - 1) + 1;
      line += unread_.substr(0, length);
      unread_.remove_prefix(length);
    }
    return line;
  }

 private:
  Result<> refill() {
    const ssize_t count = TEMP_FAILURE_RETRY(::read(file_, buffer_.data(), buffer_.size()));
    if (count < 0) return fail(base::os_error());
    unread_ = {buffer_.data(), static_cast<size_t>(count)};
    return {};
  }

  int file_;
  std::array<char, 8192> buffer_{};
  std::string_view unread_;
};

struct BadLine {
  std::string bytes;
  size_t number;
  std::string error;
};

struct Scan {
  uint64_t good_end = 0;    // Of the last line that was read.
  size_t longest_line = 0;  // Of those read.
  bool ends_in_line_feed = true;
  std::optional<BadLine> bad;
  bool lines_follow_bad = false;
};

// A crash can leave zeros where a file grew but its data never came. Whole pages are lost, so the zeros may begin
// partway through a record.
bool is_zeros(std::string_view text) {
  return std::ranges::all_of(text, [](char byte) { return byte == '\0'; });
}

// The zero bytes that end the text, over the line breaks that split them.
size_t trailing_zeros(std::string_view text) {
  size_t zeros = 0;
  for (auto byte = text.rbegin(); byte != text.rend() && (*byte == '\0' || *byte == '\n'); ++byte) {
    zeros += *byte == '\0' ? 1 : 0;
  }
  return zeros;
}

// When no line was read there is nothing to measure a record by; a torn append that long is still one record.
constexpr size_t shortest_record_bound = 4096;

Result<> read_line(std::string_view text, LineSpan span, const LineReader& read) {
  if (!base::is_valid_utf8(text)) return fail(base::Error("line is not valid UTF-8"));
  if (const auto taken = read(text, span); !taken) return fail(base::Error(taken.error().to_string()));
  return {};
}

Result<Scan> scan_lines(int file, const LineReader& read) {
  LineSource lines(file);
  Scan scan;
  uint64_t offset = 0;
  for (size_t number = 1;; ++number) {
    TRY_ASSIGN(const std::string line, lines.next());
    if (line.empty()) return scan;
    const uint64_t start = offset;
    offset += line.size();
    scan.ends_in_line_feed = line.ends_with('\n');
    const std::string_view text = base::trim(line);
    if (text.empty()) continue;
    if (scan.bad && is_zeros(text) && trailing_zeros(scan.bad->bytes) > 0) {
      scan.bad->bytes += line;
      continue;
    }
    if (scan.bad) {
      scan.lines_follow_bad = true;
      return scan;
    }
    const LineSpan span{start + static_cast<uint64_t>(text.data() - line.data()), text.size()};
    if (const auto taken = read_line(text, span, read)) {
      scan.good_end = offset;
      scan.longest_line = std::max(scan.longest_line, line.size());
    } else {
      scan.bad = {line, number, taken.error().to_string()};
    }
  }
}

Result<> quarantine(Disk& disk, std::filesystem::path path, std::string_view bytes) {
  path.replace_extension("quarantine");
  const bool existed = path_exists(path);
  TRY_ASSIGN(const base::FileDescriptor file, open_private_file(path, O_WRONLY | O_APPEND));
  TRY(disk.write(file.get(), bytes));
  TRY(disk.sync(file.get()));
  return existed ? Result<>() : disk.fsync_dir(path.parent_path());
}

}  // namespace

Result<std::string> read_line_at(int file, LineSpan span) {
  std::string text(span.length, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = TEMP_FAILURE_RETRY(
        ::pread(file, text.data() + done, text.size() - done, static_cast<off_t>(span.offset + done)));
    if (count < 0) return fail(base::os_error());
    if (count == 0) return fail(base::Error("journal line is past the end of its file"));
    done += static_cast<size_t>(count);
  }
  return text;
}

Result<> recover_lines(Disk& disk, const std::filesystem::path& path, JournalName journal, const LineReader& read) {
  TRY_ASSIGN(const base::FileDescriptor file, base::open_file(path, O_RDWR | O_APPEND));
  TRY_ASSIGN(const Scan scan, scan_lines(file.get(), read));
  if (scan.lines_follow_bad) {
    const std::string message = fmt::format("corrupt middle record in {}", journal.name);
    LOG_ERROR(journal.log_target, message, {"path", path}, {"line", scan.bad->number}, {"error", scan.bad->error});
    return fail(base::Error(fmt::format("{}: {}", message, scan.bad->error)));
  }
  // An append that a crash tore is at most as long as the longest line; zeros beyond that are lost records.
  const size_t zeros = scan.bad ? trailing_zeros(scan.bad->bytes) : 0;
  const size_t one_record = scan.longest_line > 0 ? scan.longest_line : shortest_record_bound;
  if (zeros > one_record) {
    LOG_WARN(journal.log_target,
             fmt::format("{} ends in zero bytes, more than one line: the records written there were lost in a crash; "
                         "will truncate and quarantine",
                         journal.name),
             {"path", path}, {"zero_bytes", zeros});
  } else if (scan.bad) {
    LOG_WARN(journal.log_target,
             fmt::format("detected partial trailing line in {}, will truncate and quarantine", journal.name),
             {"path", path}, {"error", scan.bad->error});
  }
  if (scan.bad) {
    TRY(disk.truncate(file.get(), scan.good_end));
    TRY(disk.sync(file.get()));
    return quarantine(disk, path, scan.bad->bytes);
  }
  if (scan.ends_in_line_feed) return {};
  TRY(disk.write(file.get(), "\n"));
  return disk.sync(file.get());
}

}  // namespace kelvaron::store
