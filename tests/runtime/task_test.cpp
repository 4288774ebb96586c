#include "base/scope_guard.h"
#include "runtime/cancellation.h"
#include "runtime/semaphore.h"
#include "support/runtime_test.h"

namespace kelvaron::runtime {
namespace {

using TaskTest = test::RuntimeTest;
using test::wait;

template <class S>
Task<> await_source(S source) {
  co_await std::move(source);
}

Task<> guarded(Task<> inner, Flag unwound, Flag continued) {
  const base::ScopeGuard guard([&] { unwound.set(); });
  co_await std::move(inner);
  continued.set();
}

Task<> spin() {
  for (;;) co_await sleep_for(0s);
}

TEST_F(TaskTest, AnAbortUnwindsAtEveryKindOfWait) {
  auto [idle_sender, idle] = channel<int>(1);
  auto [full, full_receiver] = channel<int>(1);
  full.try_send(0);
  const Flag release;
  const ScopedTask other = start(await_source(forever()));

  std::vector<Task<>> waits;
  waits.push_back(await_source(idle.recv()));
  waits.push_back(await_source(full.send(1)));
  waits.push_back(await_source(Flag().wait()));
  waits.push_back(await_source(Notify().notified()));
  waits.push_back(await_source(CancellationToken().cancelled()));
  waits.push_back(await_source(Semaphore(0).acquire()));
  waits.push_back(await_source(Interval(1h)));
  waits.push_back(await_source(other.ended()));
  waits.push_back(await_source(timeout(1h, await_source(forever()))));
  waits.push_back(run_blocking([release] { wait_blocking(release.wait()); }));
  waits.push_back(spin());

  for (Task<>& inner : waits) {
    const Flag unwound;
    const Flag continued;
    const auto task = start(guarded(std::move(inner), unwound, continued));
    on_loop([] {});
    task.abort();
    EXPECT_TRUE(wait(task.join()).error().aborted);
    EXPECT_TRUE(unwound.is_set());
    EXPECT_FALSE(continued.is_set());
  }
  release.set();
}

TEST_F(TaskTest, AbortedBeforeItStartsItNeverRunsButReleasesItsArguments) {
  const Semaphore slots(1);
  const Flag ran;
  const auto task = on_loop([&] {
    auto spawned = spawn([](Semaphore::Permit /*held*/, Flag flag) -> Task<> {
      flag.set();
      co_return;
    }(*slots.try_acquire(), ran));
    spawned.abort();
    return spawned;
  });
  wait(task.ended());
  EXPECT_FALSE(ran.is_set());
  EXPECT_EQ(slots.available(), 1);
}

TEST_F(TaskTest, AbortsRacingWithWakeUpsLeakNoPermit) {
  const Semaphore permits(2);
  TaskGroup group;
  for (int i = 0; i < 2000; ++i) {
    const auto task = spawn_on(loop(i % 2), [](Semaphore shared) -> Task<> {
      const auto permit = co_await shared.acquire();
      co_await sleep_for(1us);
    }(permits));
    group.add(task);
    if (i % 3 == 0) task.abort();
  }
  run(group.join_all());
  EXPECT_EQ(permits.available(), 2);
  EXPECT_EQ(runtime_.task_count(), 0);
}

TEST_F(TaskTest, AnExceptionEndsOnlyItsTaskAndIsLogged) {
  const auto task = start(run_blocking([] { throw std::runtime_error("broken"); }));
  EXPECT_EQ(wait(task.join()).error().what, "broken");
  EXPECT_TRUE(log_.contains("task failed error=broken"));
}

TEST_F(TaskTest, RunOnEndsWithItsCallerAndRunToCompletionDoesNot) {
  const Flag go;
  const std::array<Flag, 2> unwound;
  const std::array<Flag, 2> continued;
  const auto tied = start(run_on(&loop(1), guarded(await_source(go.wait()), unwound[0], continued[0])));
  const auto untied = start(run_to_completion(guarded(await_source(go.wait()), unwound[1], continued[1])));
  settle();
  tied.abort();
  untied.abort();
  wait(unwound[0].wait());
  wait(untied.ended());
  go.set();
  wait(continued[1].wait());
  EXPECT_FALSE(continued[0].is_set());
}

TEST_F(TaskTest, TheEndOfARuntimeUnwindsItsTasks) {
  const Flag unwound;
  const Flag started;
  AbortHandle survivor;
  {
    Runtime own(1);
    survivor = spawn_on(own.next_loop(), guarded(await_source(forever()), unwound, {}));
    spawn_on(own.next_loop(), guarded(await_source(sleep_for(0s)), {}, started));
    wait(started.wait());
  }
  EXPECT_TRUE(unwound.is_set());
  survivor.abort();
}

TEST_F(TaskTest, AJobThatHangsHoldsUpNoOther) {
  const Flag release;
  for (int i = 0; i < 20; ++i) start(run_blocking([release] { wait_blocking(release.wait()); }));
  EXPECT_EQ(run(run_blocking([] { return 7; })), 7);
  release.set();
}

TEST_F(TaskTest, ATokenFiresItsDescendantsOnly) {
  const CancellationToken root;
  const CancellationToken grandchild = root.child().child();
  for (int i = 0; i < 100; ++i) root.child().cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(grandchild.is_cancelled());
  const auto waiter = start(await_source(grandchild.cancelled()));
  root.cancel();
  finish(waiter);
  EXPECT_TRUE(root.child().is_cancelled());
}

}  // namespace
}  // namespace kelvaron::runtime
