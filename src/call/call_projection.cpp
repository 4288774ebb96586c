#include "call/call_projection.h"

#include <algorithm>

#include "call/call_status.h"
#include "core/call_stats.h"

namespace kelvaron::call {
namespace {

using store::AttemptRow;
using store::CallError;
using store::CallResult;
using store::CallRow;

template <class... Arguments>
auto refuse(fmt::format_string<Arguments...> text, Arguments&&... arguments) {
  return fail(CallError::storage(fmt::format(text, std::forward<Arguments>(arguments)...)));
}

CallResult<> expect_status(const CallRow& row, std::string_view status) {
  if (row.status != status) return refuse("Expected status {}, got {}", status, row.status);
  return {};
}

}  // namespace

CallProjection::~CallProjection() {
  set_api_key_count(0);
}

void CallProjection::load(std::vector<CallEntry> calls) {
  while (!calls_.empty()) forget(std::string(calls_.begin()->first));
  running_.clear();
  for (CallEntry& entry : calls) {
    if (entry.row.status == CallStatus::queued || entry.row.status == CallStatus::in_progress) insert(std::move(entry));
  }
}

CallResult<> CallProjection::register_call(CallRow row, NominalResources resources) {
  TRY(expect_status(row, CallStatus::queued));
  if (calls_.contains(row.call_id)) return refuse("Duplicate call_id: {}", row.call_id);
  if (resources.api_key) set_api_key_count(api_key_count_ + 1);
  nominal_.emplace(row.call_id, std::move(resources));
  insert({.row = std::move(row)});
  return {};
}

CallResult<> CallProjection::register_inbound(CallRow row, AttemptRow attempt) {
  if (attempt.call_id != row.call_id)
    return refuse("call_id mismatch for attempt: {} != {}", row.call_id, attempt.call_id);
  TRY(expect_status(row, CallStatus::in_progress));
  TRY(check_new_attempt(attempt));
  if (calls_.contains(row.call_id)) return refuse("Duplicate inbound call_id: {}", row.call_id);
  insert({std::move(row), {std::move(attempt)}});
  return {};
}

CallResult<> CallProjection::claim_call(const std::string& call_id, AttemptRow attempt) {
  TRY_ASSIGN(const CallEntry* current, find(call_id));
  if (current->row.status != CallStatus::queued) return refuse("Cannot claim call: status is {}", current->row.status);
  if (attempt.call_id != call_id) return refuse("Attempt call_id mismatch: {} != {}", attempt.call_id, call_id);
  TRY(check_new_attempt(attempt));

  CallEntry entry = extract(call_id);
  entry.row.status = CallStatus::in_progress;
  entry.row.updated_at = attempt.started_at;
  entry.attempts.push_back(std::move(attempt));
  insert(std::move(entry));
  return {};
}

CallResult<> CallProjection::cancel_queued(const std::string& call_id) {
  TRY_ASSIGN(const CallEntry* entry, find(call_id));
  if (entry->row.status != CallStatus::queued) return refuse("Cannot cancel call: status is {}", entry->row.status);
  forget(call_id);
  return {};
}

CallResult<> CallProjection::finalize_call(const std::string& call_id, const std::string& status,
                                           const store::FinalizeAttempt& attempt) {
  if (!CallStatus::is_terminal(status)) return refuse("Cannot finalize call with non-terminal status: {}", status);
  TRY_ASSIGN(const CallEntry* entry, find(call_id));
  const auto* by_id = std::get_if<store::AttemptById>(&attempt);
  if (by_id != nullptr && std::ranges::count(entry->attempts, by_id->id, &AttemptRow::id) == 0) {
    return refuse("Attempt not found: {}", by_id->id);
  }
  forget(call_id);
  return {};
}

std::optional<NominalResources> CallProjection::take_nominal_resources(const std::string& call_id) {
  auto node = nominal_.extract(call_id);
  if (!node) return std::nullopt;
  if (node.mapped().api_key) set_api_key_count(api_key_count_ - 1);
  return std::move(node.mapped());
}

CallResult<> CallProjection::reserve_running(const std::string& call_id) {
  if (!running_.try_emplace(call_id).second) return refuse("Call is already running");
  return {};
}

CallResult<> CallProjection::register_running(const std::string& call_id, runtime::AbortHandle task,
                                              std::optional<HangupToken> token) {
  const auto entry = running_.find(call_id);
  if (entry == running_.end()) return refuse("Call reservation not found");
  entry->second.task = std::move(task);
  if (token) entry->second.hangup_token = std::move(token);
  return {};
}

CallResult<> CallProjection::set_hangup_token(const std::string& call_id, HangupToken token) {
  const auto entry = running_.find(call_id);
  if (entry == running_.end()) return fail(CallError::not_found(call_id));
  entry->second.hangup_token = std::move(token);
  return {};
}

CallResult<> CallProjection::release_running(const std::string& call_id) {
  if (running_.erase(call_id) == 0) return fail(CallError::not_found(call_id));
  return {};
}

std::vector<runtime::AbortHandle> CallProjection::running_abort_handles() const {
  std::vector<runtime::AbortHandle> tasks;
  for (const auto& [call_id, entry] : running_) {
    if (entry.task) tasks.push_back(entry.task);
  }
  return tasks;
}

std::optional<CallProjection::StatusAndToken> CallProjection::get_status_and_hangup_token(
    const std::string& call_id) const {
  const auto entry = find(call_id);
  if (!entry) return std::nullopt;
  const auto running = running_.find(call_id);
  return StatusAndToken{(*entry)->row.status, running != running_.end() ? running->second.hangup_token : std::nullopt};
}

std::optional<CallEntry> CallProjection::get_call(const std::string& call_id) const {
  const auto entry = find(call_id);
  if (!entry) return std::nullopt;
  return **entry;
}

std::vector<CallRow> CallProjection::due_calls(const std::string& now, size_t limit) const {
  std::vector<CallRow> due;
  for (const auto& [due_at, created_at, call_id] : due_index_) {
    if (due.size() >= limit || due_at > now) break;
    if (!running_.contains(call_id)) due.push_back(calls_.at(call_id).row);
  }
  return due;
}

std::vector<ActiveCall> CallProjection::list_active_for_trunk(const std::string& trunk) const {
  return describe(on_trunk(trunk));
}

std::vector<std::string> CallProjection::in_progress_call_ids_for_trunk(const std::string& trunk) const {
  std::vector<std::string> call_ids;
  for (const auto& [created_at, call_id] : on_trunk(trunk)) call_ids.push_back(call_id);
  return call_ids;
}

std::unordered_map<std::string, size_t> CallProjection::in_progress_counts_by_trunk() const {
  std::unordered_map<std::string, size_t> counts;
  for (const auto& [trunk, calls] : in_progress_by_trunk_) counts[trunk] = calls.size();
  return counts;
}

void CallProjection::insert(CallEntry entry) {
  const CallRow& row = entry.row;
  for (const AttemptRow& attempt : entry.attempts) attempt_ids_.insert(attempt.id);
  if (row.status == CallStatus::queued) {
    due_index_.emplace(row.next_attempt_at, row.created_at, row.call_id);
  } else {
    in_progress_index_.emplace(row.created_at, row.call_id);
    in_progress_by_trunk_[row.trunk].emplace(row.created_at, row.call_id);
  }
  std::string call_id = row.call_id;
  calls_.emplace(std::move(call_id), std::move(entry));
}

CallEntry CallProjection::extract(const std::string& call_id) {
  CallEntry entry = std::move(calls_.extract(call_id).mapped());
  const CallRow& row = entry.row;
  for (const AttemptRow& attempt : entry.attempts) attempt_ids_.erase(attempt.id);
  if (row.status == CallStatus::queued) {
    due_index_.erase({row.next_attempt_at, row.created_at, row.call_id});
  } else {
    in_progress_index_.erase({row.created_at, row.call_id});
    AgeIndex& of_trunk = in_progress_by_trunk_.at(row.trunk);
    of_trunk.erase({row.created_at, row.call_id});
    if (of_trunk.empty()) in_progress_by_trunk_.erase(row.trunk);
  }
  return entry;
}

void CallProjection::forget(const std::string& call_id) {
  take_nominal_resources(call_id);
  extract(call_id);
}

CallResult<const CallEntry*> CallProjection::find(const std::string& call_id) const {
  const auto entry = calls_.find(call_id);
  if (entry == calls_.end()) return refuse("Call not found in projection");
  return &entry->second;
}

CallResult<> CallProjection::check_new_attempt(const AttemptRow& attempt) const {
  if (attempt_ids_.contains(attempt.id)) return refuse("Duplicate attempt ID: {}", attempt.id);
  return {};
}

const CallProjection::AgeIndex& CallProjection::on_trunk(const std::string& trunk) const {
  static const AgeIndex none;
  const auto calls = in_progress_by_trunk_.find(trunk);
  return calls != in_progress_by_trunk_.end() ? calls->second : none;
}

std::vector<ActiveCall> CallProjection::describe(const AgeIndex& index) const {
  std::vector<ActiveCall> active;
  for (const auto& [created_at, call_id] : index) {
    const CallEntry& entry = calls_.at(call_id);
    ActiveCall& call = active.emplace_back(entry.row);
    for (const AttemptRow& attempt : entry.attempts) {
      if (!attempt.ended_at) call.started_at = attempt.started_at;
    }
  }
  return active;
}

void CallProjection::set_api_key_count(size_t count) {
  api_key_count_ = count;
  core::CallStats::global().set_api_keys_inflight(count);
}

}  // namespace kelvaron::call
