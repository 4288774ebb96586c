#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/stats_snapshot.h"

namespace kelvaron::core {

inline constexpr size_t cache_line_size = 64;

/// A counter or a gauge. Each has a cache line to itself and adding 0 writes nothing, so the audio path of every core
/// can report on each frame without the cores contending.
class alignas(cache_line_size) Statistic {
 public:
  void add(uint64_t amount = 1) {
    if (amount != 0) value_.fetch_add(amount, std::memory_order_relaxed);
  }
  void subtract(uint64_t amount = 1) { value_.fetch_sub(amount, std::memory_order_relaxed); }
  void set(uint64_t value) { value_.store(value, std::memory_order_relaxed); }
  void raise_to(uint64_t value);
  [[nodiscard]] uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_ = 0;
};

/// Counts durations by range, and keeps the latest ones for a percentile.
class alignas(cache_line_size) LatencyHistogram {
 public:
  void record(uint64_t milliseconds);
  [[nodiscard]] LatencySummary summary() const;

 private:
  static constexpr std::array<uint64_t, 9> bounds{100, 250, 500, 750, 1000, 1500, 2000, 3000, 5000};

  std::atomic<uint64_t> count_ = 0;  // Also the write cursor of samples_.
  std::atomic<uint64_t> sum_ = 0;
  std::atomic<uint64_t> last_ = 0;
  std::array<std::atomic<uint64_t>, bounds.size()> buckets_{};
  std::array<std::atomic<uint64_t>, 1024> samples_{};
};

/// The operational figures of the process. Any thread may write, and none ever waits: there is no lock, so a snapshot
/// may catch an update half made.
class CallStats {
 public:
  static CallStats& global();

  /// A direction or a disposition that is not known is counted as unknown.
  void record_call_outcome(std::string_view direction, std::string_view disposition);
  void record_prompt_bytes(uint64_t size);
  void record_event_loop_lag(uint64_t milliseconds);
  void record_ttft(uint64_t milliseconds) { ttft_.record(milliseconds); }
  void record_tool_latency(uint64_t milliseconds) { tool_latency_.record(milliseconds); }
  void record_db_queue_wait(uint64_t milliseconds) { db_queue_wait_.record(milliseconds); }
  void record_db_exec(uint64_t milliseconds) { db_exec_.record(milliseconds); }
  void set_db_queue_depth(uint64_t jobs) { db_queue_depth_.set(jobs); }
  void set_callback_backlog(uint64_t callbacks) { callback_backlog_.set(callbacks); }
  void set_api_keys_inflight(uint64_t keys) { api_keys_inflight_.set(keys); }
  void set_firewall_active_ports(uint64_t ports) { firewall_active_ports_.set(ports); }

  [[nodiscard]] StatsSnapshot snapshot() const;

  // Plain counters, which their writers move directly.
  Statistic playout_underruns;
  Statistic rtp_lost_packets;
  Statistic recording_frames_dropped;
  Statistic send_ticks_skipped;
  Statistic cdr_callback_failures;  ///< Callbacks given up as dead letters.
  Statistic cdr_persist_failures;   ///< Final call states that did not reach the database.
  Statistic startup_reconcile_repairs;
  Statistic conversation_truncations;
  Statistic tool_calls_refused;
  Statistic db_busy_rejections;
  Statistic db_group_commits;
  Statistic db_group_commit_jobs;
  Statistic db_group_commit_failures;
  Statistic http_requests_active;  ///< Raised and lowered.
  Statistic http_overload_rejections;
  Statistic http_connections_refused;  ///< Closed at once because too many were open.
  Statistic http_connections_evicted;  ///< Open ones closed to let a new one in when every slot was taken.
  Statistic firewall_update_failures;
  Statistic rtp_port_bind_failures;  ///< Pairs skipped because their RTP port could not be bound.
  Statistic cdr_dropped;
  Statistic callback_dropped;
  Statistic journal_write_errors;
  Statistic transfers_initiated;
  Statistic transfers_denied;
  Statistic transfers_failed;

 private:
  [[nodiscard]] std::vector<CallOutcomeCount> outcomes() const;

  Statistic callback_backlog_;
  Statistic api_keys_inflight_;
  Statistic prompt_last_;
  Statistic prompt_sum_;
  Statistic prompt_count_;
  Statistic db_queue_depth_;
  Statistic event_loop_lag_last_ms_;
  Statistic event_loop_lag_max_ms_;
  Statistic firewall_active_ports_;
  LatencyHistogram ttft_;
  LatencyHistogram tool_latency_;
  LatencyHistogram db_queue_wait_;
  LatencyHistogram db_exec_;
  std::array<std::array<std::atomic<uint64_t>, 6>, 3> calls_{};  // By direction, then disposition.
};

}  // namespace kelvaron::core
