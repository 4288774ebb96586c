#include "store/outbox/outbox_state.h"

#include "base/overloaded.h"

namespace kelvaron::store {

void OutboxState::apply(CallbackEvent event) {
  const auto found = entries_.find(call_id_of(event));
  if (found == entries_.end()) {
    if (auto* first = std::get_if<EnqueueEvent>(&event)) enqueue(std::move(*first));
    return;
  }
  CallbackState& entry = found->second;
  std::visit(base::Overloaded{
                 [](EnqueueEvent&) {},
                 [&](RetryEvent& retry) {
                   entry.attempts = retry.attempts;
                   entry.next_retry_at = std::move(retry.next_retry_at);
                   entry.last_error = std::move(retry.error);
                 },
                 [&](DeliveredEvent&) { finish(entry, CallbackStatus::Delivered); },
                 [&](DeadEvent& dead) {
                   entry.attempts = dead.attempts;
                   entry.last_error = std::move(dead.error);
                   finish(entry, CallbackStatus::Dead);
                 },
             },
             event);
}

std::vector<CallbackState> OutboxState::due(const std::string& now, size_t limit) const {
  std::vector<CallbackState> batch;
  for (const auto& [created_at, call_id] : pending_) {
    if (batch.size() == limit) break;
    const CallbackState& entry = entries_.at(call_id);
    if (entry.next_retry_at <= now) batch.push_back(entry);
  }
  return batch;
}

void OutboxState::enqueue(EnqueueEvent event) {
  pending_.emplace(event.created_at, event.call_id);
  entries_[event.call_id] = {
      .call_id = event.call_id,
      .url = std::move(event.url),
      .payload = std::move(event.payload),
      .next_retry_at = event.created_at,
      .created_at = event.created_at,
  };
}

void OutboxState::finish(CallbackState& entry, CallbackStatus status) {
  entry.status = status;
  pending_.erase({entry.created_at, entry.call_id});
}

}  // namespace kelvaron::store
