#include "core/stats_snapshot.h"

namespace kelvaron::core {

using base::json_member;

const base::JsonRecord& PromptStats::json_record() {
  static const base::JsonRecord record{"PromptStats",
                                       {
                                           json_member<&PromptStats::last_bytes>("last_bytes"),
                                           json_member<&PromptStats::avg_bytes>("avg_bytes"),
                                           json_member<&PromptStats::count>("count"),
                                       }};
  return record;
}

const base::JsonRecord& LatencyBucket::json_record() {
  static const base::JsonRecord record{"LatencyBucket",
                                       {
                                           json_member<&LatencyBucket::le>("le"),
                                           json_member<&LatencyBucket::count>("count"),
                                       }};
  return record;
}

const base::JsonRecord& LatencySummary::json_record() {
  static const base::JsonRecord record{"LatencySummary",
                                       {
                                           json_member<&LatencySummary::count>("count"),
                                           json_member<&LatencySummary::last_ms>("last_ms"),
                                           json_member<&LatencySummary::avg_ms>("avg_ms"),
                                           json_member<&LatencySummary::p95_ms>("p95_ms"),
                                           json_member<&LatencySummary::buckets>("buckets"),
                                           json_member<&LatencySummary::sum_ms>("sum_ms"),
                                       }};
  return record;
}

const base::JsonRecord& CallOutcomeCount::json_record() {
  static const base::JsonRecord record{"CallOutcomeCount",
                                       {
                                           json_member<&CallOutcomeCount::direction>("direction"),
                                           json_member<&CallOutcomeCount::disposition>("disposition"),
                                           json_member<&CallOutcomeCount::count>("count"),
                                       }};
  return record;
}

const base::JsonRecord& StatsSnapshot::json_record() {
  static const base::JsonRecord record{
      "StatsSnapshot",
      {
          json_member<&StatsSnapshot::playout_underruns>("playout_underruns"),
          json_member<&StatsSnapshot::rtp_lost_packets>("rtp_lost_packets"),
          json_member<&StatsSnapshot::recording_frames_dropped>("recording_frames_dropped"),
          json_member<&StatsSnapshot::send_ticks_skipped>("send_ticks_skipped"),
          json_member<&StatsSnapshot::cdr_callback_failures>("cdr_callback_failures"),
          json_member<&StatsSnapshot::cdr_persist_failures>("cdr_persist_failures"),
          json_member<&StatsSnapshot::startup_reconcile_repairs>("startup_reconcile_repairs"),
          json_member<&StatsSnapshot::callback_backlog>("callback_backlog"),
          json_member<&StatsSnapshot::api_keys_inflight>("api_keys_inflight"),
          json_member<&StatsSnapshot::conversation_truncations>("conversation_truncations"),
          json_member<&StatsSnapshot::tool_calls_refused>("tool_calls_refused"),
          json_member<&StatsSnapshot::cdr_dropped>("cdr_dropped"),
          json_member<&StatsSnapshot::callback_dropped>("callback_dropped"),
          json_member<&StatsSnapshot::journal_write_errors>("journal_write_errors"),
          json_member<&StatsSnapshot::transfers_initiated>("transfers_initiated"),
          json_member<&StatsSnapshot::transfers_denied>("transfers_denied"),
          json_member<&StatsSnapshot::transfers_failed>("transfers_failed"),
          json_member<&StatsSnapshot::prompt>("prompt"),
          json_member<&StatsSnapshot::ttft>("ttft"),
          json_member<&StatsSnapshot::tool_latency>("tool_latency"),
          json_member<&StatsSnapshot::calls>("calls"),
          json_member<&StatsSnapshot::db_queue_wait_ms>("db_queue_wait_ms"),
          json_member<&StatsSnapshot::db_exec_ms>("db_exec_ms"),
          json_member<&StatsSnapshot::db_queue_depth>("db_queue_depth"),
          json_member<&StatsSnapshot::db_busy_rejections>("db_busy_rejections"),
          json_member<&StatsSnapshot::db_group_commits>("db_group_commits"),
          json_member<&StatsSnapshot::db_group_commit_jobs>("db_group_commit_jobs"),
          json_member<&StatsSnapshot::db_group_commit_failures>("db_group_commit_failures"),
          json_member<&StatsSnapshot::event_loop_lag_last_ms>("event_loop_lag_last_ms"),
          json_member<&StatsSnapshot::event_loop_lag_max_ms>("event_loop_lag_max_ms"),
          json_member<&StatsSnapshot::http_requests_active>("http_requests_active"),
          json_member<&StatsSnapshot::http_overload_rejections>("http_overload_rejections"),
          json_member<&StatsSnapshot::http_connections_refused>("http_connections_refused"),
          json_member<&StatsSnapshot::http_connections_evicted>("http_connections_evicted"),
          json_member<&StatsSnapshot::firewall_active_ports>("firewall_active_ports"),
          json_member<&StatsSnapshot::firewall_update_failures>("firewall_update_failures"),
          json_member<&StatsSnapshot::rtp_port_bind_failures>("rtp_port_bind_failures"),
      }};
  return record;
}

}  // namespace kelvaron::core
