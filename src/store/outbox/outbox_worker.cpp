#include "store/outbox/outbox_worker.h"

#include "base/log.h"
#include "base/random.h"
#include "core/call_stats.h"
#include "runtime/select.h"
#include "store/timestamp.h"

namespace kelvaron::store {
namespace {

constexpr size_t batch_limit = 64;
constexpr Duration request_timeout = 10s;
constexpr int64_t max_attempts = 10;

// 5 s, doubled for each earlier failure up to 300 s, and up to half as much again so that retries spread out.
std::chrono::seconds backoff_after(int64_t failures) {
  const uint32_t seconds = std::min(5U << (failures - 1), 300U);
  return std::chrono::seconds(seconds + base::fast_random_below(seconds) / 2);
}

// The error's text is the reason that the journal keeps.
Task<Result<>> post(net::HttpClient client, std::string url, std::string payload) {
  const auto response = co_await client.send({
      .method = net::HttpClient::Method::Post,
      .url = std::move(url),
      .headers = {{"Content-Type", "application/json"}},
      .body = std::move(payload),
      .timeout = request_timeout,
      .discard_body = true,
  });
  // The status alone decides: a receiver that has said 200 has the result, even if its answer then breaks off.
  if (const std::optional<int> status = response ? response->status : response.error().status) {
    if (*status / 100 == 2) co_return {};
    co_return fail(base::Error(fmt::format("http {}", *status)));
  }
  const net::HttpError::Kind kind = response.error().kind;
  if (kind == net::HttpError::Kind::Timeout) co_return fail(base::Error("timeout"));
  co_return fail(base::Error(kind == net::HttpError::Kind::Connect ? "connect" : "transport"));
}

// The entry stays as the journal has it, so it is posted again.
void warn_if_failed(const CallResult<>& recorded, std::string_view message, const std::string& call_id) {
  if (!recorded) LOG_WARN(outbox_log_target, message, {"call_id", call_id}, {"error", recorded.error()});
}

Task<> deliver(CallbackJournal journal, net::HttpClient client, CallbackState entry) {
  const std::string& call_id = entry.call_id;
  const auto posted = co_await post(std::move(client), std::move(entry.url), std::move(entry.payload));
  if (posted) {
    LOG_INFO(outbox_log_target, "callback delivered", {"call_id", call_id});
    warn_if_failed(co_await journal.mark_delivered(call_id), "outbox: mark delivered failed", call_id);
    co_return;
  }
  const std::string& reason = posted.error().to_string();
  const int64_t attempts = std::clamp<int64_t>(entry.attempts, 0, INT64_MAX - 1) + 1;
  if (attempts >= max_attempts) {
    LOG_WARN(outbox_log_target, "callback dead-lettered after max attempts", {"call_id", call_id},
             {"attempts", attempts}, {"reason", reason});
    core::CallStats::global().cdr_callback_failures.add();
    warn_if_failed(co_await journal.mark_dead(call_id, attempts, reason), "outbox: mark dead failed", call_id);
    co_return;
  }
  const std::chrono::seconds backoff = backoff_after(attempts);
  LOG_DEBUG(outbox_log_target, "callback delivery failed; rescheduling", {"call_id", call_id}, {"attempts", attempts},
            {"backoff_secs", backoff.count()}, {"reason", reason});
  warn_if_failed(co_await journal.reschedule(call_id, attempts, reason, timestamp_after(backoff)),
                 "outbox: reschedule failed", call_id);
}

Task<> deliver_due(CallbackJournal journal, net::HttpClient client) {
  auto due = co_await journal.get_due_batch(now_timestamp(), batch_limit);
  if (!due) {
    LOG_WARN(outbox_log_target, "outbox: get_due_batch failed", {"error", due.error()});
    co_return;
  }
  for (CallbackState& entry : *due) co_await deliver(journal, client, std::move(entry));
  if (const auto backlog = co_await journal.pending_count()) core::CallStats::global().set_callback_backlog(*backlog);
}

}  // namespace

Task<> outbox_worker(CallbackJournal journal, std::function<bool()> is_ready, net::HttpClient client,
                     runtime::CancellationToken stop) {
  runtime::Interval ticks(runtime::now(), 1s);
  while (std::holds_alternative<runtime::Tick>(co_await runtime::select(stop.cancelled(), ticks))) {
    if (is_ready()) co_await deliver_due(journal, client);
  }
  LOG_DEBUG(outbox_log_target, "callback outbox worker stopped");
}

}  // namespace kelvaron::store
