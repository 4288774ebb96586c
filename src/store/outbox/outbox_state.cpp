#include "store/outbox/outbox_state.h"

#include "base/overloaded.h"
#include "store/timestamp.h"

namespace kelvaron::store {
namespace {

uint64_t digits(int64_t number) {
  return fmt::formatted_size("{}", number);
}

// The length of a status line with empty texts and no digits; each entry adds the lengths of its own.
uint64_t bare_length(CallbackEvent event) {
  return journal_line(std::move(event)).size() - 1;
}

uint64_t retry_line_bytes(std::string_view call_id, int64_t attempts, std::string_view next_retry_at,
                          std::string_view error) {
  static const uint64_t bare = bare_length(RetryEvent{});
  return bare + call_id.size() + digits(attempts) + next_retry_at.size() + error.size();
}

uint64_t finish_line_bytes(const FinishedEntry& entry) {
  static const uint64_t delivered = bare_length(DeliveredEvent{}) + 1;
  static const uint64_t dead = bare_length(DeadEvent{});
  if (entry.status == CallbackStatus::Delivered) return delivered + entry.call_id.size();
  return dead + entry.call_id.size() + digits(entry.attempts) + entry.last_error.value_or("").size();
}

}  // namespace

// The cutoff has the zone letter that the stored time stamps lack, so that one of the very second is before it.
std::string retention_cutoff(std::string_view now, uint64_t retention_days) {
  if (retention_days == 0) return {};
  const auto start = timestamp_days_before(now, retention_days);
  return start ? *start + 'Z' : std::string();
}

void OutboxState::apply(CallbackEvent event, LineSpan line) {
  const std::string& call_id = call_id_of(event);
  auto* enqueued = std::get_if<EnqueueEvent>(&event);
  if (const auto pending = pending_.find(call_id); pending != pending_.end()) {
    change_pending(pending->second, event);
  } else if (const auto finished = finished_.find(call_id)) {
    if (enqueued == nullptr || finished->created_at >= retention_cutoff(enqueued->created_at, retention_days_)) {
      change_finished(*finished, event);
      return;
    }
    forget_bytes_of(*finished);
    finished_.erase(call_id);
    enqueue(std::move(*enqueued), line);
  } else if (enqueued != nullptr) {
    enqueue(std::move(*enqueued), line);
  }
}

size_t OutboxState::forget_expired(std::string_view cutoff) {
  size_t expired = 0;
  finished_.for_each([&](const FinishedEntry& entry) { expired += entry.created_at < cutoff ? 1 : 0; });
  if (expired != 0) keep_finished([&](const FinishedEntry& entry) { return entry.created_at >= cutoff; });
  return expired;
}

void OutboxState::forget_bytes_of(const FinishedEntry& entry) {
  live_bytes_ -= bytes_of(entry);
  if (in_memory_only_) kept_whole_.erase(std::string(entry.call_id));
}

std::vector<CallbackState> OutboxState::due(const std::string& now, size_t limit) const {
  std::vector<CallbackState> batch;
  for (const auto& [created_at, call_id] : due_order_) {
    if (batch.size() == limit) break;
    const CallbackState& entry = pending_.at(call_id).state;
    if (entry.next_retry_at <= now) batch.push_back(entry);
  }
  return batch;
}

bool OutboxState::contains(std::string_view call_id) const {
  return finished_.contains(call_id) || pending_.contains(std::string(call_id));
}

void OutboxState::enqueue(EnqueueEvent event, LineSpan line) {
  due_order_.emplace(event.created_at, event.call_id);
  PendingEntry entry{.state =
                         {
                             .call_id = event.call_id,
                             .url = std::move(event.url),
                             .payload = std::move(event.payload),
                             .next_retry_at = event.created_at,
                             .created_at = event.created_at,
                         },
                     .enqueue = line};
  live_bytes_ += bytes_of(entry);
  pending_.emplace(std::move(event.call_id), std::move(entry));
}

void OutboxState::change_pending(PendingEntry& entry, CallbackEvent& event) {
  CallbackState& state = entry.state;
  live_bytes_ -= bytes_of(entry);
  std::optional<CallbackStatus> finish;
  std::visit(base::Overloaded{
                 [](EnqueueEvent&) {},
                 [&](RetryEvent& retry) {
                   state.attempts = retry.attempts;
                   state.next_retry_at = std::move(retry.next_retry_at);
                   state.last_error = std::move(retry.error);
                 },
                 [&](DeliveredEvent&) { finish = CallbackStatus::Delivered; },
                 [&](DeadEvent& dead) {
                   state.attempts = dead.attempts;
                   state.last_error = std::move(dead.error);
                   finish = CallbackStatus::Dead;
                 },
             },
             event);
  if (!finish) {
    live_bytes_ += bytes_of(entry);
    return;
  }
  const FinishedEntry finished{
      .call_id = state.call_id,
      .created_at = state.created_at,
      .next_retry_at = state.next_retry_at,
      .last_error = state.last_error,
      .attempts = state.attempts,
      .status = *finish,
      .enqueue = entry.enqueue,
  };
  live_bytes_ += bytes_of(finished);
  finished_.put(finished);
  due_order_.erase({state.created_at, state.call_id});
  const auto node = pending_.extract(state.call_id);
  if (in_memory_only_) {
    kept_whole_.insert_or_assign(node.key(),
                                 Kept{std::move(node.mapped().state.url), std::move(node.mapped().state.payload)});
  }
}

// Rare: a late event for a callback that has already finished. The views of `entry` stay valid through the put, which
// is left out when nothing changed, as for an Enqueue again: each put stores a record.
void OutboxState::change_finished(const FinishedEntry& before, CallbackEvent& event) {
  FinishedEntry entry = before;
  std::visit(base::Overloaded{
                 [](EnqueueEvent&) {},
                 [&](RetryEvent& retry) {
                   entry.attempts = retry.attempts;
                   entry.next_retry_at = retry.next_retry_at;
                   entry.last_error = retry.error;
                 },
                 [&](DeliveredEvent&) { entry.status = CallbackStatus::Delivered; },
                 [&](DeadEvent& dead) {
                   entry.attempts = dead.attempts;
                   entry.last_error = dead.error;
                   entry.status = CallbackStatus::Dead;
                 },
             },
             event);
  if (entry == before) return;
  live_bytes_ = live_bytes_ - bytes_of(before) + bytes_of(entry);
  finished_.put(entry);
}

CallbackState OutboxState::whole(const FinishedEntry& entry) {
  return {
      .call_id = std::string(entry.call_id),
      .next_retry_at = std::string(entry.next_retry_at),
      .created_at = std::string(entry.created_at),
      .last_error = entry.last_error ? std::optional<std::string>(*entry.last_error) : std::nullopt,
      .attempts = entry.attempts,
      .status = entry.status,
  };
}

uint64_t OutboxState::bytes_of(const PendingEntry& entry) {
  const CallbackState& state = entry.state;
  const uint64_t enqueue = entry.enqueue.length + 1;
  if (state.attempts <= 0) return enqueue;
  return enqueue + retry_line_bytes(state.call_id, state.attempts, state.next_retry_at, state.last_error.value_or(""));
}

uint64_t OutboxState::bytes_of(const FinishedEntry& entry) {
  return entry.enqueue.length + 1 + finish_line_bytes(entry);
}

}  // namespace kelvaron::store
