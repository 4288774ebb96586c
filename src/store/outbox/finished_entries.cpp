#include "store/outbox/finished_entries.h"

#include <algorithm>
#include <functional>
#include <new>

namespace kelvaron::store {
namespace {

constexpr size_t block_capacity = 64 * 1024;
constexpr size_t record_alignment = alignof(uint64_t);

size_t aligned(size_t size) {
  return (size + record_alignment - 1) / record_alignment * record_alignment;
}

}  // namespace

// Followed by the bytes of the call id, created_at, next_retry_at unless it is created_at, and the last error.
struct FinishedEntries::Header {
  int64_t attempts;
  uint64_t enqueue_offset;
  uint32_t enqueue_length;
  uint32_t error_length;
  uint32_t call_id_length;
  uint32_t created_at_length;
  uint32_t next_retry_at_length;
  CallbackStatus status;
  bool has_error;
  bool retry_at_creation;

  [[nodiscard]] const char* text() const { return reinterpret_cast<const char*>(this + 1); }
};

size_t FinishedEntries::Hash::operator()(const char* record) const {
  return (*this)(call_id_of(record));
}

size_t FinishedEntries::Hash::operator()(std::string_view call_id) const {
  return std::hash<std::string_view>()(call_id);
}

bool FinishedEntries::Equal::operator()(const char* left, const char* right) const {
  return call_id_of(left) == call_id_of(right);
}

bool FinishedEntries::Equal::operator()(std::string_view left, const char* right) const {
  return left == call_id_of(right);
}

bool FinishedEntries::Equal::operator()(const char* left, std::string_view right) const {
  return call_id_of(left) == right;
}

std::optional<FinishedEntry> FinishedEntries::find(std::string_view call_id) const {
  const auto found = index_.find(call_id);
  if (found == index_.end()) return std::nullopt;
  return view(*found);
}

void FinishedEntries::put(const FinishedEntry& entry) {
  const char* record = store(entry);
  if (const auto found = index_.find(entry.call_id); found != index_.end()) index_.erase(found);
  index_.insert(record);
}

void FinishedEntries::erase(std::string_view call_id) {
  if (const auto found = index_.find(call_id); found != index_.end()) index_.erase(found);
}

FinishedEntry FinishedEntries::view(const char* record) {
  const auto* header = std::launder(reinterpret_cast<const Header*>(record));
  const char* text = header->text();
  const std::string_view call_id(text, header->call_id_length);
  const std::string_view created_at(text + call_id.size(), header->created_at_length);
  const std::string_view next_retry_at =
      header->retry_at_creation ? created_at
                                : std::string_view(created_at.data() + created_at.size(), header->next_retry_at_length);
  std::optional<std::string_view> last_error;
  const char* error = created_at.data() + created_at.size() + header->next_retry_at_length;
  if (header->has_error) last_error.emplace(error, header->error_length);
  return {call_id,
          created_at,
          next_retry_at,
          last_error,
          header->attempts,
          header->status,
          {header->enqueue_offset, static_cast<size_t>(header->enqueue_length)}};
}

std::string_view FinishedEntries::call_id_of(const char* record) {
  const auto* header = std::launder(reinterpret_cast<const Header*>(record));
  return {header->text(), header->call_id_length};
}

const char* FinishedEntries::store(const FinishedEntry& entry) {
  const std::string_view error = entry.last_error.value_or("");
  const bool retry_at_creation = entry.next_retry_at == entry.created_at;
  const std::string_view next_retry_at = retry_at_creation ? std::string_view() : entry.next_retry_at;
  const size_t text_size = entry.call_id.size() + entry.created_at.size() + next_retry_at.size() + error.size();
  const size_t size = aligned(sizeof(Header) + text_size);
  if (block_used_ + size > block_size_) {
    block_size_ = std::max(block_capacity, size);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    block_used_ = 0;
  }
  char* record = blocks_.back().get() + block_used_;
  block_used_ += size;
  new (record) Header{
      .attempts = entry.attempts,
      .enqueue_offset = entry.enqueue.offset,
      .enqueue_length = static_cast<uint32_t>(entry.enqueue.length),
      .error_length = static_cast<uint32_t>(error.size()),
      .call_id_length = static_cast<uint32_t>(entry.call_id.size()),
      .created_at_length = static_cast<uint32_t>(entry.created_at.size()),
      .next_retry_at_length = static_cast<uint32_t>(next_retry_at.size()),
      .status = entry.status,
      .has_error = entry.last_error.has_value(),
      .retry_at_creation = retry_at_creation,
  };
  char* text = record + sizeof(Header);
  for (const std::string_view part : {entry.call_id, entry.created_at, next_retry_at, error}) {
    text = std::ranges::copy(part, text).out;
  }
  return record;
}

}  // namespace kelvaron::store
