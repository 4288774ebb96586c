#include "store/outbox/outbox_file.h"

#include <fcntl.h>

#include <algorithm>

#include "store/journal/recovery.h"

namespace kelvaron::store {
namespace {

constexpr JournalName journal_name{"callback journal", outbox_log_target};
constexpr size_t write_size = 64 * 1024;

std::string status_line(const CallbackState& entry) {
  if (entry.attempts <= 0) return {};
  return journal_line(RetryEvent{entry.call_id, entry.attempts, entry.next_retry_at, entry.last_error.value_or("")});
}

std::string status_line(const FinishedEntry& entry) {
  const std::string call_id(entry.call_id);
  if (entry.status == CallbackStatus::Delivered) return journal_line(DeliveredEvent{call_id});
  return journal_line(DeadEvent{call_id, entry.attempts, std::string(entry.last_error.value_or(""))});
}

/// A finished entry's Enqueue line, as the old file has it. A line that is not where the state says fails the
/// compaction rather than put another call's bytes in its place.
Result<std::string> copied_enqueue_line(int file, const FinishedEntry& entry) {
  TRY_ASSIGN(std::string line, read_line_at(file, entry.enqueue));
  if (!line.starts_with('{') || !line.ends_with('}') || line.find(entry.call_id) == std::string::npos) {
    return fail(
        base::Error(fmt::format("the Enqueue line of callback {} is not where the outbox left it", entry.call_id)));
  }
  return line + '\n';
}

/// The new file, written in large pieces, and where each entry's Enqueue line went in it.
class CompactedFile {
 public:
  CompactedFile(Disk& disk, base::FileDescriptor file) : disk_(disk), file_(std::move(file)) {}

  Result<> add(std::string_view call_id, std::string_view enqueue_line, std::string_view status_line) {
    places_.emplace_back(call_id, LineSpan{length_ + buffer_.size(), enqueue_line.size() - 1});
    buffer_ += enqueue_line;
    buffer_ += status_line;
    if (buffer_.size() >= write_size) return flush();
    return {};
  }

  Result<uint64_t> finish() {
    TRY(flush());
    TRY(disk_.sync(file_.get()));
    std::ranges::sort(places_, {}, &Place::first);
    return length_;
  }

  [[nodiscard]] std::optional<LineSpan> place_of(std::string_view call_id) const {
    const auto found = std::ranges::lower_bound(places_, call_id, {}, &Place::first);
    if (found == places_.end() || found->first != call_id) return std::nullopt;
    return found->second;
  }

 private:
  using Place = std::pair<std::string_view, LineSpan>;

  Result<> flush() {
    TRY(disk_.write(file_.get(), buffer_));
    length_ += buffer_.size();
    buffer_.clear();
    return {};
  }

  Disk& disk_;
  base::FileDescriptor file_;
  std::string buffer_;
  uint64_t length_ = 0;
  std::vector<Place> places_;
};

Result<> write_entries(CompactedFile& compacted, const std::filesystem::path& old_path, const OutboxState& state,
                       uint64_t retention_days, std::string_view now) {
  for (const auto& [call_id, entry] : state.pending()) {
    const CallbackState& whole = entry.state;
    TRY(compacted.add(call_id, journal_line(EnqueueEvent{whole.call_id, whole.url, whole.payload, whole.created_at}),
                      status_line(whole)));
  }
  const std::string cutoff = retention_cutoff(now, retention_days);
  std::vector<FinishedEntry> kept;
  kept.reserve(state.finished().size());
  state.finished().for_each([&](const FinishedEntry& entry) {
    if (entry.created_at >= cutoff) kept.push_back(entry);
  });
  if (kept.empty()) return {};
  // In the order of the old file, which then reads from start to end.
  std::ranges::sort(kept, {}, [](const FinishedEntry& entry) { return entry.enqueue.offset; });
  TRY_ASSIGN(const base::FileDescriptor old_file, base::open_file(old_path, O_RDONLY));
  for (const FinishedEntry& entry : kept) {
    TRY_ASSIGN(const std::string enqueue_line, copied_enqueue_line(old_file.get(), entry));
    TRY(compacted.add(entry.call_id, enqueue_line, status_line(entry)));
  }
  return {};
}

}  // namespace

Result<ReplayedJournal> replay_callback_journal(Disk& disk, const std::filesystem::path& path,
                                                uint64_t retention_days) {
  ReplayedJournal replayed{.state = OutboxState(false, retention_days)};
  TRY(recover_records<CallbackJournalRecord>(disk, path, journal_name,
                                             [&](CallbackJournalRecord record, LineSpan span) {
                                               ++replayed.lines;
                                               replayed.state.apply(std::move(record.event), span);
                                             }));
  TRY_ASSIGN(const base::FileDescriptor file, base::open_file(path, O_RDONLY));
  TRY_ASSIGN(replayed.bytes, file_length(file.get()));
  return replayed;
}

Result<> recover_callback_journal(Disk& disk, const std::filesystem::path& path) {
  return recover_records<CallbackJournalRecord>(disk, path, journal_name, [](const CallbackJournalRecord&) {});
}

Result<uint64_t> compact_callback_journal(Disk& disk, const std::filesystem::path& path, OutboxState& state,
                                          uint64_t retention_days, std::string_view now) {
  const std::filesystem::path replacement = path.native() + ".tmp";
  TRY(create_private_directory(path.parent_path()));
  std::optional<CompactedFile> compacted;
  auto replaced = [&]() -> Result<uint64_t> {
    TRY_ASSIGN(base::FileDescriptor file, open_private_file(replacement, O_WRONLY | O_TRUNC));
    compacted.emplace(disk, std::move(file));
    TRY(write_entries(*compacted, path, state, retention_days, now));
    TRY_ASSIGN(const uint64_t length, compacted->finish());
    TRY(disk.rename(replacement, path));
    return length;
  }();
  if (!replaced) {
    // A file as large as the live part, perhaps written until the disk was full: it is of no use to anyone.
    std::error_code ignored;
    std::filesystem::remove(replacement, ignored);
    return replaced;
  }
  const uint64_t length = *replaced;
  state.relocate([&](std::string_view call_id) { return compacted->place_of(call_id); });
  TRY(disk.fsync_dir(path.parent_path()));
  return length;
}

Result<EnqueueEvent> read_enqueue_line(int file, LineSpan span) {
  TRY_ASSIGN(const std::string line, read_line_at(file, span));
  auto record = parse_callback_journal_record(line);
  if (!record) return fail(base::Error(record.error().to_string()));
  auto* enqueue = std::get_if<EnqueueEvent>(&record->event);
  if (enqueue == nullptr) return fail(base::Error("a callback's first line is not its Enqueue"));
  return std::move(*enqueue);
}

}  // namespace kelvaron::store
