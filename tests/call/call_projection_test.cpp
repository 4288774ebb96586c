#include "call/call_projection.h"

#include "call/state_actor.h"
#include "core/call_stats.h"
#include "support/runtime_test.h"

namespace kelvaron::call {
namespace {

using testing::ElementsAre;

store::CallRow queued(std::string call_id, std::optional<std::string> due = std::nullopt) {
  return {.call_id = std::move(call_id), .trunk = "t", .status = "queued", .next_attempt_at = std::move(due)};
}

std::vector<std::string> due_ids(const CallProjection& calls, size_t limit) {
  std::vector<std::string> ids;
  for (const auto& row : calls.due_calls("2", limit)) ids.push_back(row.call_id);
  return ids;
}

TEST(CallProjection, DueCallsComeInOrderAndThoseWithATaskAreSkipped) {
  CallProjection calls;
  calls.load({{queued("later", "3")},
              {queued("now", "2")},
              {queued("taken", "1")},
              {queued("undated")},
              {{.call_id = "over", .status = "completed"}}});
  EXPECT_TRUE(calls.reserve_running("taken"));
  EXPECT_EQ(calls.reserve_running("taken").error().text(), "Call is already running");
  EXPECT_THAT(due_ids(calls, 2), ElementsAre("undated", "now"));
  EXPECT_TRUE(calls.release_running("taken"));
  EXPECT_THAT(due_ids(calls, 2), ElementsAre("undated", "taken"));
  EXPECT_FALSE(calls.get_call("over"));
}

TEST(CallProjection, RefusesWrongTransitionsAndGivesBackWhatACallHeld) {
  AdmissionGate gate(3);
  CallProjection calls;
  const auto submit = [&](const char* call_id) {
    return calls.register_call(queued(call_id), {*gate.try_reserve_slot(), "key"});
  };
  EXPECT_TRUE(submit("a"));
  EXPECT_TRUE(submit("b"));
  EXPECT_EQ(submit("a").error().text(), "Duplicate call_id: a");
  EXPECT_EQ(gate.active_calls(), 2);
  EXPECT_EQ(core::CallStats::global().snapshot().api_keys_inflight, 2);

  EXPECT_TRUE(calls.claim_call("a", {.id = 7, .call_id = "a", .started_at = "9"}));
  EXPECT_EQ(calls.list_active_for_trunk("t").at(0).started_at, "9");
  EXPECT_EQ(calls.claim_call("a", {.id = 8, .call_id = "a"}).error().text(),
            "Cannot claim call: status is in_progress");
  EXPECT_EQ(calls.claim_call("b", {.id = 7, .call_id = "b"}).error().text(), "Duplicate attempt ID: 7");
  EXPECT_EQ(calls.cancel_queued("a").error().text(), "Cannot cancel call: status is in_progress");
  EXPECT_EQ(calls.finalize_call("a", "failed", store::AttemptById{8}).error().text(), "Attempt not found: 8");
  EXPECT_FALSE(calls.finalize_call("a", "queued", store::NoAttempt{}));

  EXPECT_TRUE(calls.finalize_call("a", "completed", store::AttemptById{7}));
  EXPECT_TRUE(calls.cancel_queued("b"));
  EXPECT_EQ(gate.active_calls(), 0);
  EXPECT_EQ(core::CallStats::global().snapshot().api_keys_inflight, 0);
  EXPECT_TRUE(calls.in_progress_counts_by_trunk().empty());
  EXPECT_TRUE(due_ids(calls, 9).empty());
}

class StateActorTest : public test::RuntimeTest {
 protected:
  Readiness ready_ = std::make_shared<std::atomic<bool>>(true);
  StateActorHandle actor_ =
      on_loop([this] { return StateActorHandle::spawn(std::make_unique<CallProjection>(), ready_); });
};

TEST_F(StateActorTest, AGuardReleasesItsEntryEvenWhenTheQueueIsFull) {
  ASSERT_TRUE(run(actor_.request(&CallProjection::reserve_running, "a")));
  const runtime::Flag stuck;
  const runtime::Flag proceed;
  actor_.post([=](CallProjection& /*calls*/) {
    stuck.set();
    runtime::wait_blocking(proceed.wait());
  });
  test::wait(stuck.wait());
  for (int i = 0; i < 1024; ++i) actor_.post([](CallProjection& /*calls*/) {});
  {
    const RunningCleanupGuard guard("a", actor_);
  }
  proceed.set();
  settle();
  EXPECT_EQ(run(actor_.request(&CallProjection::running_count)), 0);
  EXPECT_TRUE(*ready_);
}

TEST_F(StateActorTest, OnceTheActorHasGoneRequestsFailAndNothingIsReady) {
  actor_.post([](CallProjection& /*calls*/) { throw std::runtime_error("broken"); });
  EXPECT_EQ(run(actor_.request(&CallProjection::running_count)).error(), CallError::storage("state actor unavailable"));
  EXPECT_FALSE(*ready_);
}

}  // namespace
}  // namespace kelvaron::call
