#include "core/call_stats.h"

#include <gtest/gtest.h>

namespace kelvaron::core {
namespace {

TEST(LatencyHistogram, BucketsAreCumulativeAndIncludeTheirBound) {
  LatencyHistogram histogram;
  EXPECT_EQ(histogram.summary().avg_ms, 0.0);
  for (const uint64_t sample : {100, 101, 5000, 5001}) histogram.record(sample);
  const LatencySummary summary = histogram.summary();
  EXPECT_EQ(summary.count, 4);
  EXPECT_EQ(summary.avg_ms, 2550.5);
  EXPECT_EQ(summary.buckets.at(0).count, 1);
  EXPECT_EQ(summary.buckets.at(1).count, 2);
  EXPECT_EQ(summary.buckets.at(8).count, 3);
}

TEST(LatencyHistogram, PercentileCoversTheLatestSamples) {
  for (const auto& [samples, p95] : {std::pair<uint64_t, uint64_t>{0, 0}, {1, 1}, {10, 10}, {20, 19}, {1030, 979}}) {
    LatencyHistogram histogram;
    for (uint64_t sample = 1; sample <= samples; ++sample) histogram.record(sample);
    EXPECT_EQ(histogram.summary().p95_ms, p95) << samples;
  }
}

TEST(CallStats, SnapshotListsOutcomesInLabelOrder) {
  CallStats stats;
  stats.record_call_outcome("Inbound", "BUSY");
  stats.record_call_outcome("outbound", "no answer");
  stats.record_call_outcome("inbound", "NO ANSWER");
  stats.record_event_loop_lag(40);
  stats.record_event_loop_lag(10);
  stats.record_prompt_bytes(100);
  stats.record_prompt_bytes(300);
  const StatsSnapshot snapshot = stats.snapshot();
  EXPECT_EQ(base::write_json(snapshot.calls), R"([{"direction":"inbound","disposition":"NO ANSWER","count":1},)"
                                              R"({"direction":"outbound","disposition":"UNKNOWN","count":1},)"
                                              R"({"direction":"unknown","disposition":"UNKNOWN","count":1}])");
  EXPECT_EQ(base::write_json(snapshot.prompt), R"({"last_bytes":300,"avg_bytes":200.0,"count":2})");
  EXPECT_EQ(snapshot.event_loop_lag_last_ms, 10);
  EXPECT_EQ(snapshot.event_loop_lag_max_ms, 40);
}

}  // namespace
}  // namespace kelvaron::core
