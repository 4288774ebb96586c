#include "kelvarond/background_tasks.h"

#include "core/call_stats.h"
#include "support/runtime_test.h"

namespace kelvaron::kelvarond {
namespace {

using LagProbe = test::RuntimeTest;

TEST_F(LagProbe, RecordsEachLateTurnOnceAndStopsWithItsToken) {
  freeze_clock();
  const core::CallStats& stats = core::CallStats::global();
  ShutdownToken shutdown;
  const auto probe = start(event_loop_lag_probe(shutdown.child()));
  std::ignore = settle();

  advance(100ms);
  EXPECT_EQ(stats.snapshot().event_loop_lag_last_ms, 0);

  // The loop is held up 250 ms past the probe's timer. An interval would catch up with ticks of 150 and 50 ms.
  runtime::clock_control::skip(350ms);
  std::ignore = settle();
  EXPECT_EQ(stats.snapshot().event_loop_lag_last_ms, 250);

  advance(100ms);
  EXPECT_EQ(stats.snapshot().event_loop_lag_last_ms, 0);
  EXPECT_EQ(stats.snapshot().event_loop_lag_max_ms, 250);

  shutdown.cancel();
  finish(probe);
}

}  // namespace
}  // namespace kelvaron::kelvarond
