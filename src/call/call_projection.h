#pragma once

#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "call/admission.h"
#include "runtime/cancellation.h"
#include "runtime/spawn.h"
#include "store/finalization.h"
#include "store/rows.h"

namespace kelvaron::call {

/// Cancelling it makes the call's task hang up.
using HangupToken = runtime::CancellationToken;

struct CallEntry {
  store::CallRow row;
  std::vector<store::AttemptRow> attempts;
};

/// What a queued call holds that is never written down.
struct NominalResources {
  RunningSlot running_slot;
  std::optional<std::string> api_key;
};

struct ActiveCall {
  store::CallRow row;
  std::optional<std::string> started_at;  ///< Of its last open attempt.
};

/// The calls that have not ended, and the tasks that drive them. The database stays the durable record: the
/// controller changes it first and this after. A refused change leaves everything as it was.
class CallProjection {
 public:
  template <class T = void>
  using Outcome = store::CallResult<T>;

  static constexpr std::string_view log_target = "kelvaron_call::state_actor";
  static constexpr std::string_view end_message = "StateActor loop terminated";
  static store::CallError unavailable() { return store::CallError::storage("state actor unavailable"); }

  ~CallProjection();

  /// Replaces everything with the queued and in-progress calls among these.
  void load(std::vector<CallEntry> calls);

  Outcome<> register_call(store::CallRow row, NominalResources resources);
  Outcome<> register_inbound(store::CallRow row, store::AttemptRow attempt);
  Outcome<> claim_call(const std::string& call_id, store::AttemptRow attempt);
  Outcome<> cancel_queued(const std::string& call_id);
  Outcome<> finalize_call(const std::string& call_id, const std::string& status, const store::FinalizeAttempt& attempt);

  [[nodiscard]] bool has_nominal_resources(const std::string& call_id) const { return nominal_.contains(call_id); }
  std::optional<NominalResources> take_nominal_resources(const std::string& call_id);

  /// The registry of tasks is independent of the calls: an inbound call's task is in it before the call is known, and
  /// any task may be after its call has been finalized.
  Outcome<> reserve_running(const std::string& call_id);
  Outcome<> register_running(const std::string& call_id, runtime::AbortHandle task, std::optional<HangupToken> token);
  Outcome<> set_hangup_token(const std::string& call_id, HangupToken token);
  Outcome<> release_running(const std::string& call_id);
  [[nodiscard]] size_t running_count() const { return running_.size(); }
  [[nodiscard]] std::vector<runtime::AbortHandle> running_abort_handles() const;

  struct StatusAndToken {
    std::string status;
    std::optional<HangupToken> token;
  };
  [[nodiscard]] std::optional<StatusAndToken> get_status_and_hangup_token(const std::string& call_id) const;
  [[nodiscard]] std::optional<CallEntry> get_call(const std::string& call_id) const;

  /// Queued calls that are due and have no task yet, the longest due first.
  [[nodiscard]] std::vector<store::CallRow> due_calls(const std::string& now, size_t limit) const;

  /// Calls in progress, the oldest first.
  [[nodiscard]] std::vector<ActiveCall> list_active() const { return describe(in_progress_index_); }
  [[nodiscard]] std::vector<ActiveCall> list_active_for_trunk(const std::string& trunk) const;
  [[nodiscard]] std::vector<std::string> in_progress_call_ids_for_trunk(const std::string& trunk) const;
  [[nodiscard]] size_t in_progress_count_for_trunk(const std::string& trunk) const { return on_trunk(trunk).size(); }
  [[nodiscard]] std::unordered_map<std::string, size_t> in_progress_counts_by_trunk() const;

 private:
  struct RunningEntry {
    runtime::AbortHandle task;
    std::optional<HangupToken> hangup_token;
  };
  /// Due time (absent is earliest), creation time, call id.
  using DueKey = std::tuple<std::optional<std::string>, std::string, std::string>;
  /// Creation time and call id.
  using AgeIndex = std::set<std::pair<std::string, std::string>>;

  void insert(CallEntry entry);
  CallEntry extract(const std::string& call_id);
  void forget(const std::string& call_id);
  [[nodiscard]] Outcome<const CallEntry*> find(const std::string& call_id) const;
  [[nodiscard]] Outcome<> check_new_attempt(const store::AttemptRow& attempt) const;
  [[nodiscard]] const AgeIndex& on_trunk(const std::string& trunk) const;
  [[nodiscard]] std::vector<ActiveCall> describe(const AgeIndex& index) const;
  void set_api_key_count(size_t count);

  std::unordered_map<std::string, CallEntry> calls_;
  std::unordered_map<std::string, NominalResources> nominal_;
  std::unordered_map<std::string, RunningEntry> running_;
  size_t api_key_count_ = 0;

  // Indexes of calls_, kept by insert and extract alone.
  std::unordered_set<int64_t> attempt_ids_;
  std::set<DueKey> due_index_;
  AgeIndex in_progress_index_;
  std::unordered_map<std::string, AgeIndex> in_progress_by_trunk_;
};

}  // namespace kelvaron::call
