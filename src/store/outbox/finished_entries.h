#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/journal/recovery.h"

namespace kelvaron::store {

enum class CallbackStatus : uint8_t { Pending, Delivered, Dead };

/// What is left in memory of a callback that was delivered or given up: enough for the once-per-call rule, for
/// retention and for writing its lines again. Its URL and payload stay on disk, in the line of its first Enqueue.
struct FinishedEntry {
  std::string_view call_id;
  std::string_view created_at;
  std::string_view next_retry_at;
  std::optional<std::string_view> last_error;
  int64_t attempts = 0;
  CallbackStatus status = CallbackStatus::Delivered;
  LineSpan enqueue;  ///< In the journal file as it is now.

  bool operator==(const FinishedEntry&) const = default;
};

/// Months of finished callbacks, packed: each is one record in large blocks with one pointer to it in a hash set, about
/// a hundred bytes where a map of strings took four hundred. A record that is replaced stays in its block for as long
/// as the set lives; after each compaction of its file, and each time entries pass the retention, the outbox builds a
/// fresh set of the entries it kept.
class FinishedEntries {
 public:
  FinishedEntries() = default;
  FinishedEntries(FinishedEntries&&) noexcept = default;
  FinishedEntries& operator=(FinishedEntries&&) noexcept = default;

  [[nodiscard]] std::optional<FinishedEntry> find(std::string_view call_id) const;
  [[nodiscard]] bool contains(std::string_view call_id) const { return index_.contains(call_id); }
  [[nodiscard]] size_t size() const { return index_.size(); }

  /// Adds the entry, or replaces the one of its call. Views of a replaced entry stay valid as long as the set.
  void put(const FinishedEntry& entry);
  /// Its record stays in its block, as a replaced one does.
  void erase(std::string_view call_id);

  /// Each entry once, in no order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const char* record : index_) visit(view(record));
  }

 private:
  struct Header;
  struct Hash {
    using is_transparent = void;
    size_t operator()(const char* record) const;
    size_t operator()(std::string_view call_id) const;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const char* left, const char* right) const;
    bool operator()(std::string_view left, const char* right) const;
    bool operator()(const char* left, std::string_view right) const;
  };

  [[nodiscard]] static FinishedEntry view(const char* record);
  [[nodiscard]] static std::string_view call_id_of(const char* record);
  const char* store(const FinishedEntry& entry);

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0;
  size_t block_size_ = 0;
  std::unordered_set<const char*, Hash, Equal> index_;
};

}  // namespace kelvaron::store
