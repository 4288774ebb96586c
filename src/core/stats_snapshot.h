#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace kelvaron::core {

struct PromptStats {
  uint64_t last_bytes = 0;
  double avg_bytes = 0;
  uint64_t count = 0;

  static const base::JsonRecord& json_record();
};

/// The number of samples at or below `le` milliseconds.
struct LatencyBucket {
  uint64_t le = 0;
  uint64_t count = 0;

  static const base::JsonRecord& json_record();
};

/// `p95_ms` is taken over the latest samples, everything else since the start.
struct LatencySummary {
  uint64_t count = 0;
  uint64_t last_ms = 0;
  double avg_ms = 0;
  uint64_t p95_ms = 0;
  std::vector<LatencyBucket> buckets;
  uint64_t sum_ms = 0;

  static const base::JsonRecord& json_record();
};

struct CallOutcomeCount {
  std::string direction;
  std::string disposition;
  uint64_t count = 0;

  static const base::JsonRecord& json_record();
};

/// A copy of CallStats. `calls` holds only the outcomes that have occurred.
struct StatsSnapshot {
  uint64_t playout_underruns = 0;
  uint64_t rtp_lost_packets = 0;
  uint64_t recording_frames_dropped = 0;
  uint64_t send_ticks_skipped = 0;
  uint64_t cdr_callback_failures = 0;
  uint64_t cdr_persist_failures = 0;
  uint64_t startup_reconcile_repairs = 0;
  uint64_t callback_backlog = 0;
  uint64_t api_keys_inflight = 0;
  uint64_t conversation_truncations = 0;
  uint64_t tool_calls_refused = 0;
  uint64_t cdr_dropped = 0;
  uint64_t callback_dropped = 0;
  uint64_t journal_write_errors = 0;
  uint64_t transfers_initiated = 0;
  uint64_t transfers_denied = 0;
  uint64_t transfers_failed = 0;
  PromptStats prompt;
  LatencySummary ttft;
  LatencySummary tool_latency;
  std::vector<CallOutcomeCount> calls;
  LatencySummary db_queue_wait_ms;
  LatencySummary db_exec_ms;
  uint64_t db_queue_depth = 0;
  uint64_t db_busy_rejections = 0;
  uint64_t db_group_commits = 0;
  uint64_t db_group_commit_jobs = 0;
  uint64_t db_group_commit_failures = 0;
  uint64_t event_loop_lag_last_ms = 0;
  uint64_t event_loop_lag_max_ms = 0;
  uint64_t http_requests_active = 0;
  uint64_t http_overload_rejections = 0;
  uint64_t http_connections_refused = 0;
  uint64_t http_connections_evicted = 0;
  uint64_t firewall_active_ports = 0;
  uint64_t firewall_update_failures = 0;
  uint64_t rtp_port_bind_failures = 0;

  static const base::JsonRecord& json_record();
};

}  // namespace kelvaron::core
