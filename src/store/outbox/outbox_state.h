#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/outbox/callback_event.h"
#include "store/outbox/finished_entries.h"

namespace kelvaron::store {

inline constexpr std::string_view outbox_log_target = "kelvaron_call::outbox";

/// Where the retention of finished entries begins, seen from the time stamp `now`: an entry created before it has
/// expired. Empty, and so before every time stamp, when `retention_days` is 0 or `now` is not a time stamp.
[[nodiscard]] std::string retention_cutoff(std::string_view now, uint64_t retention_days);

/// A call's result callback, and how far its delivery has come.
struct CallbackState {
  std::string call_id;
  std::string url;
  std::string payload;
  std::string next_retry_at;
  std::string created_at;
  std::optional<std::string> last_error;
  int64_t attempts = 0;  ///< Those that failed.
  CallbackStatus status = CallbackStatus::Pending;

  bool operator==(const CallbackState&) const = default;
};

/// By call id.
using CallbackStates = std::unordered_map<std::string, CallbackState>;

/// An entry still to be delivered, whole, with the place of its Enqueue line.
struct PendingEntry {
  CallbackState state;
  LineSpan enqueue;
};

/// What the events of the journal add up to. Finished entries stay, so that a callback is never queued twice, but
/// without their URL and payload, which only their Enqueue line keeps; an outbox kept in memory alone keeps those too.
class OutboxState {
 public:
  /// Finished entries older than `retention_days` (0 keeps all) are forgotten.
  explicit OutboxState(bool in_memory_only = false, uint64_t retention_days = 0)
      : in_memory_only_(in_memory_only), retention_days_(retention_days) {}

  /// A call's first Enqueue wins, and other events for a call without an entry are ignored. A finished entry that has
  /// passed the retention by the time of a later Enqueue of its call is gone, as it is from the file once compacted:
  /// that Enqueue makes a fresh entry, in a replay as in the running writer. `line` is where the event's line lies in
  /// the journal file.
  void apply(CallbackEvent event, LineSpan line = {});

  /// Forgets the finished entries created before `cutoff` (see retention_cutoff), and tells how many there were.
  size_t forget_expired(std::string_view cutoff);

  /// The oldest pending entries whose time has come.
  [[nodiscard]] std::vector<CallbackState> due(const std::string& now, size_t limit) const;

  [[nodiscard]] size_t pending_count() const { return pending_.size(); }
  [[nodiscard]] size_t size() const { return pending_.size() + finished_.size(); }
  [[nodiscard]] bool contains(std::string_view call_id) const;

  [[nodiscard]] const std::unordered_map<std::string, PendingEntry>& pending() const { return pending_; }
  [[nodiscard]] const FinishedEntries& finished() const { return finished_; }

  /// The entry as its events made it, with the URL and payload that `read` gives for a finished one from the place of
  /// its Enqueue line (a Result<EnqueueEvent>, whose failure is the entry's).
  template <class Read>
  [[nodiscard]] Result<std::optional<CallbackState>> entry(std::string_view call_id, Read&& read) const {
    if (const auto found = pending_.find(std::string(call_id)); found != pending_.end()) return found->second.state;
    const auto finished = finished_.find(call_id);
    if (!finished) return std::nullopt;
    CallbackState state = whole(*finished);
    if (const auto kept = kept_whole_.find(state.call_id); kept != kept_whole_.end()) {
      state.url = kept->second.url;
      state.payload = kept->second.payload;
    } else {
      TRY_ASSIGN(EnqueueEvent enqueue, read(finished->enqueue));
      state.url = std::move(enqueue.url);
      state.payload = std::move(enqueue.payload);
    }
    return state;
  }

  /// The bytes that the entries' lines take in a compacted file, as near as their fields tell.
  [[nodiscard]] uint64_t live_bytes() const { return live_bytes_; }

  /// After the journal file was rewritten: the entries' lines are where `place` says, and those it has no place for
  /// are gone.
  template <class Place>
  void relocate(Place&& place) {
    // A pending entry's line is written anew, and may be shorter or longer than the one it replaces.
    for (auto& [call_id, entry] : pending_) {
      live_bytes_ -= bytes_of(entry);
      entry.enqueue = place(call_id).value_or(entry.enqueue);
      live_bytes_ += bytes_of(entry);
    }
    keep_finished([&](FinishedEntry& entry) {
      const auto moved = place(entry.call_id);
      if (moved) entry.enqueue = *moved;
      return moved.has_value();
    });
  }

 private:
  /// Builds the set of finished entries anew with those that `keep` keeps, as it changes them.
  template <class Keep>
  void keep_finished(Keep&& keep) {
    FinishedEntries kept;
    finished_.for_each([&](FinishedEntry entry) {
      if (keep(entry)) {
        kept.put(entry);
      } else {
        forget_bytes_of(entry);
      }
    });
    finished_ = std::move(kept);
  }

  void forget_bytes_of(const FinishedEntry& entry);
  void enqueue(EnqueueEvent event, LineSpan line);
  void change_pending(PendingEntry& entry, CallbackEvent& event);
  void change_finished(const FinishedEntry& before, CallbackEvent& event);
  [[nodiscard]] static CallbackState whole(const FinishedEntry& entry);
  [[nodiscard]] static uint64_t bytes_of(const PendingEntry& entry);
  [[nodiscard]] static uint64_t bytes_of(const FinishedEntry& entry);

  struct Kept {
    std::string url;
    std::string payload;
  };

  bool in_memory_only_;
  uint64_t retention_days_;
  std::unordered_map<std::string, PendingEntry> pending_;
  FinishedEntries finished_;
  std::unordered_map<std::string, Kept> kept_whole_;  // Only without a journal file.
  std::set<std::pair<std::string, std::string>>
      due_order_;  // (created_at, call_id): spares a scan of months of entries.
  uint64_t live_bytes_ = 0;
};

}  // namespace kelvaron::store
