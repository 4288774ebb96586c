#include <gmock/gmock.h>

#include "core/call_stats.h"
#include "httpd/metrics_text.h"
#include "httpd/readiness.h"
#include "support/temp_dir.h"

namespace kelvaron::httpd {
namespace {

using testing::FieldsAre;
using testing::HasSubstr;

TEST(Readiness, TheDiskNeeds500MiBWhereTheRecordingsWillBe) {
  EXPECT_THAT(check_disk(524288000), FieldsAre("disk", true, "500 MiB free"));
  EXPECT_THAT(check_disk(524287999),
              FieldsAre("disk", false, "only 499 MiB free (< 500 MiB threshold) on recordings volume"));
  EXPECT_TRUE(check_disk(std::nullopt).ok);
  EXPECT_TRUE(free_space_bytes(test::TempDir().path() / "not/yet/made"));
  EXPECT_TRUE(free_space_bytes("relative/and/not/yet/made"));
  EXPECT_FALSE(free_space_bytes(std::string("/tmp\0/x", 7)));
}

TEST(MetricsText, HistogramsAreCumulativeAndNumbersArePlainDecimals) {
  core::CallStats stats;
  EXPECT_THAT(write_metrics({stats.snapshot()}, {}), testing::Not(HasSubstr("kelvaron_calls_total")));

  for (const uint64_t milliseconds : {100, 101, 6000, 1}) stats.record_ttft(milliseconds);
  stats.record_call_outcome("inbound", "NO ANSWER");
  stats.record_prompt_bytes(100'000'000'000'000'000);
  const std::string text = write_metrics({stats.snapshot()}, {});
  for (const char* lines : {
           "# TYPE kelvaron_ttft_ms histogram\nkelvaron_ttft_ms_bucket{le=\"100\"} 2\n"
           "kelvaron_ttft_ms_bucket{le=\"250\"} 3\n",
           "\nkelvaron_ttft_ms_bucket{le=\"5000\"} 3\nkelvaron_ttft_ms_bucket{le=\"+Inf\"} 4\n"
           "kelvaron_ttft_ms_sum 6202\nkelvaron_ttft_ms_count 4\n# HELP kelvaron_ttft_last_ms ",
           "\nkelvaron_ttft_avg_ms 1550.5\n",
           "\nkelvaron_tool_call_avg_ms 0\n",
           "\nkelvaron_prompt_bytes_avg 100000000000000000\n",
           "\nkelvaron_calls_total{direction=\"inbound\",disposition=\"NO ANSWER\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(lines));
  }
}

TEST(MetricsText, GaugesAreFloatsAndLabelValuesAreEscaped) {
  constexpr uint64_t beyond_a_double = (uint64_t{1} << 53) + 1;
  Figures figures{core::CallStats().snapshot()};
  figures.rss_bytes = beyond_a_double;
  figures.concurrency_rejections = beyond_a_double;
  figures.calls = {{R"(in\"out)", "ANSWERED", 1}, {"in", "NO\nANSWER", 2}};
  const std::string text = write_metrics(figures, {});
  EXPECT_THAT(text, HasSubstr("\nkelvaron_rss_bytes 9007199254740992\n"));
  EXPECT_THAT(text, HasSubstr("\nkelvaron_max_concurrent_rejections_total 9007199254740993\n"));
  EXPECT_THAT(text, HasSubstr(R"(kelvaron_calls_total{direction="in\\\"out",disposition="ANSWERED"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(kelvaron_calls_total{direction="in",disposition="NO\nANSWER"} 2)"));
}

}  // namespace
}  // namespace kelvaron::httpd
