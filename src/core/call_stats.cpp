#include "core/call_stats.h"

#include <algorithm>
#include <cmath>

namespace kelvaron::core {
namespace {

constexpr auto relaxed = std::memory_order_relaxed;

constexpr std::array<std::string_view, 3> directions{"inbound", "outbound", "unknown"};
constexpr std::array<std::string_view, 6> dispositions{"ANSWERED",  "BUSY",     "FAILED",
                                                       "NO ANSWER", "REJECTED", "UNKNOWN"};

// The last label stands for every text that is not listed.
size_t label_index(std::span<const std::string_view> labels, std::string_view text) {
  return std::find(labels.begin(), labels.end() - 1, text) - labels.begin();
}

double average(uint64_t sum, uint64_t count) {
  return count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
}

// By the nearest-rank method.
uint64_t percentile_95(std::vector<uint64_t> samples) {
  if (samples.empty()) return 0;
  const auto rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(samples.size())));
  std::ranges::sort(samples);
  return samples[rank - 1];
}

}  // namespace

void Statistic::raise_to(uint64_t value) {
  uint64_t current = get();
  while (current < value && !value_.compare_exchange_weak(current, value, relaxed)) {
  }
}

void LatencyHistogram::record(uint64_t milliseconds) {
  const uint64_t earlier = count_.fetch_add(1, relaxed);
  sum_.fetch_add(milliseconds, relaxed);
  last_.store(milliseconds, relaxed);
  const size_t bucket = std::ranges::lower_bound(bounds, milliseconds) - bounds.begin();
  if (bucket < buckets_.size()) buckets_[bucket].fetch_add(1, relaxed);
  samples_[earlier % samples_.size()].store(milliseconds, relaxed);
}

LatencySummary LatencyHistogram::summary() const {
  LatencySummary summary{.count = count_.load(relaxed), .last_ms = last_.load(relaxed), .sum_ms = sum_.load(relaxed)};
  summary.avg_ms = average(summary.sum_ms, summary.count);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    cumulative += buckets_[i].load(relaxed);
    summary.buckets.push_back({bounds[i], cumulative});
  }
  const size_t kept = std::min(summary.count, samples_.size());
  summary.p95_ms = percentile_95({samples_.begin(), samples_.begin() + kept});
  return summary;
}

CallStats& CallStats::global() {
  static constinit CallStats stats;
  return stats;
}

void CallStats::record_call_outcome(std::string_view direction, std::string_view disposition) {
  const size_t row = label_index(directions, direction);
  const bool known = row + 1 < directions.size();
  calls_[row][label_index(dispositions, known ? disposition : "")].fetch_add(1, relaxed);
}

void CallStats::record_prompt_bytes(uint64_t size) {
  prompt_last_.set(size);
  prompt_sum_.add(size);
  prompt_count_.add();
}

void CallStats::record_event_loop_lag(uint64_t milliseconds) {
  event_loop_lag_last_ms_.set(milliseconds);
  event_loop_lag_max_ms_.raise_to(milliseconds);
}

std::vector<CallOutcomeCount> CallStats::outcomes() const {
  std::vector<CallOutcomeCount> rows;
  for (size_t row = 0; row < directions.size(); ++row) {
    for (size_t column = 0; column < dispositions.size(); ++column) {
      const uint64_t count = calls_[row][column].load(relaxed);
      if (count != 0) rows.push_back({std::string(directions[row]), std::string(dispositions[column]), count});
    }
  }
  return rows;
}

StatsSnapshot CallStats::snapshot() const {
  const uint64_t prompts = prompt_count_.get();
  return {
      .playout_underruns = playout_underruns.get(),
      .rtp_lost_packets = rtp_lost_packets.get(),
      .recording_frames_dropped = recording_frames_dropped.get(),
      .send_ticks_skipped = send_ticks_skipped.get(),
      .cdr_callback_failures = cdr_callback_failures.get(),
      .cdr_persist_failures = cdr_persist_failures.get(),
      .startup_reconcile_repairs = startup_reconcile_repairs.get(),
      .callback_backlog = callback_backlog_.get(),
      .api_keys_inflight = api_keys_inflight_.get(),
      .conversation_truncations = conversation_truncations.get(),
      .tool_calls_refused = tool_calls_refused.get(),
      .cdr_dropped = cdr_dropped.get(),
      .callback_dropped = callback_dropped.get(),
      .journal_write_errors = journal_write_errors.get(),
      .transfers_initiated = transfers_initiated.get(),
      .transfers_denied = transfers_denied.get(),
      .transfers_failed = transfers_failed.get(),
      .prompt = {prompt_last_.get(), average(prompt_sum_.get(), prompts), prompts},
      .ttft = ttft_.summary(),
      .tool_latency = tool_latency_.summary(),
      .calls = outcomes(),
      .db_queue_wait_ms = db_queue_wait_.summary(),
      .db_exec_ms = db_exec_.summary(),
      .db_queue_depth = db_queue_depth_.get(),
      .db_busy_rejections = db_busy_rejections.get(),
      .db_group_commits = db_group_commits.get(),
      .db_group_commit_jobs = db_group_commit_jobs.get(),
      .db_group_commit_failures = db_group_commit_failures.get(),
      .event_loop_lag_last_ms = event_loop_lag_last_ms_.get(),
      .event_loop_lag_max_ms = event_loop_lag_max_ms_.get(),
      .http_requests_active = http_requests_active.get(),
      .http_overload_rejections = http_overload_rejections.get(),
      .http_connections_refused = http_connections_refused.get(),
      .http_connections_evicted = http_connections_evicted.get(),
      .firewall_active_ports = firewall_active_ports_.get(),
      .firewall_update_failures = firewall_update_failures.get(),
      .rtp_port_bind_failures = rtp_port_bind_failures.get(),
  };
}

}  // namespace kelvaron::core
