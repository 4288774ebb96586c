#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/outbox/callback_event.h"

namespace kelvaron::store {

inline constexpr std::string_view outbox_log_target = "kelvaron_call::outbox";

enum class CallbackStatus : uint8_t { Pending, Delivered, Dead };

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

/// What the events of the journal add up to. Finished entries stay, so that a callback is never queued twice.
class OutboxState {
 public:
  /// A call's first Enqueue wins, and other events for a call without an entry are ignored.
  void apply(CallbackEvent event);

  /// The oldest pending entries whose time has come.
  [[nodiscard]] std::vector<CallbackState> due(const std::string& now, size_t limit) const;

  [[nodiscard]] size_t pending_count() const { return pending_.size(); }
  [[nodiscard]] const CallbackStates& entries() const { return entries_; }

 private:
  void enqueue(EnqueueEvent event);
  void finish(CallbackState& entry, CallbackStatus status);

  CallbackStates entries_;
  std::set<std::pair<std::string, std::string>> pending_;  // (created_at, call_id): spares a scan of months of entries.
};

}  // namespace kelvaron::store
