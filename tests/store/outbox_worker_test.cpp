#include "store/outbox/outbox_worker.h"

#include "core/call_stats.h"
#include "store/timestamp.h"
#include "support/fake_web_server.h"
#include "support/runtime_test.h"
#include "support/temp_dir.h"

namespace kelvaron::store {
namespace {

using core::CallStats;
using test::FakeWebServer;

class Delivery : public test::RuntimeTest {
 protected:
  Delivery() { freeze_clock(); }

  // With the clock stopped a worker makes one pass, at its start.
  void run_pass(bool ready = true) {
    const runtime::CancellationToken stop;
    const auto asked = [ready, stop] {
      stop.cancel();
      return ready;
    };
    run(outbox_worker(journal_, asked, client_, stop));
  }

  void restart() {
    ASSERT_TRUE(run(journal_.shutdown(1s)));
    journal_ = run(CallbackJournal::open(directory_.path(), 0)).value();
  }

  CallbackState entry(const std::string& call_id) { return run(journal_.snapshot()).value().at(call_id); }

  test::TempDir directory_;
  CallbackJournal journal_ = run(CallbackJournal::open(directory_.path(), 0)).value();
  net::HttpClient client_;
};

TEST_F(Delivery, PostsOnceWhenReadyEvenAcrossRestartsAndRedirects) {
  FakeWebServer server([](const FakeWebServer::Request& request) -> FakeWebServer::Response {
    if (request.target == "/old") return {.status = 302, .headers = {{"Location", "/new"}}};
    return {.status = 204};
  });
  ASSERT_TRUE(journal_.enqueue("a", server.url("/old"), R"({"é":1})"));
  run_pass(false);
  EXPECT_TRUE(server.requests().empty());
  restart();
  run_pass();
  restart();
  run_pass();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"é":1})");
  EXPECT_EQ(net::find_header(requests[1].headers, "Content-Type"), "application/json");
  EXPECT_EQ(entry("a").status, CallbackStatus::Delivered);
}

TEST_F(Delivery, BacksOffAndGivesUpAtTheTenthFailure) {
  FakeWebServer server([](const FakeWebServer::Request&) { return FakeWebServer::Response{.status = 500}; });
  ASSERT_TRUE(run(journal_.enqueue_synced("a", server.url(), "{}")));
  const uint64_t dead_letters = CallStats::global().cdr_callback_failures.get();
  int64_t failures = 0;
  for (const std::chrono::seconds delay : {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s}) {
    const std::string earliest = timestamp_after(delay);
    run_pass();
    restart();
    const CallbackState failed = entry("a");
    EXPECT_EQ(failed.attempts, ++failures);
    EXPECT_GE(failed.next_retry_at, earliest);
    EXPECT_LE(failed.next_retry_at, timestamp_after(delay * 3 / 2));
    EXPECT_EQ(CallStats::global().snapshot().callback_backlog, 1);
    if (delay == 300s) run_pass();
    ASSERT_TRUE(run(journal_.reschedule("a", failures, "", now_timestamp())));
  }
  run_pass();
  run_pass();
  EXPECT_EQ(server.requests().size(), 10);
  EXPECT_EQ(entry("a").status, CallbackStatus::Dead);
  EXPECT_EQ(entry("a").last_error, "http 500");
  EXPECT_EQ(CallStats::global().cdr_callback_failures.get(), dead_letters + 1);
  EXPECT_EQ(CallStats::global().snapshot().callback_backlog, 0);
}

TEST_F(Delivery, OneFailureHoldsUpNoOtherAndEachKeepsItsReason) {
  FakeWebServer silent(
      [](const FakeWebServer::Request&) { return FakeWebServer::Response{.hold_until = runtime::Flag()}; });
  const std::pair<std::string, std::string> cases[] = {
      {"connect", test::unreachable_url()}, {"timeout", silent.url()}, {"transport", "file:///etc/passwd"}};
  for (const auto& [reason, url] : cases) ASSERT_TRUE(journal_.enqueue(reason, url, "{}"));
  const runtime::CancellationToken stop;
  const auto worker = start(outbox_worker(journal_, [] { return true; }, client_, stop));
  silent.next_request();
  stop.cancel();
  advance(10s);
  finish(worker);
  for (const auto& [reason, url] : cases) EXPECT_EQ(entry(reason).last_error, reason);
}

TEST_F(Delivery, WorkerOutlivesItsJournal) {
  ASSERT_TRUE(run(journal_.shutdown(1s)));
  EXPECT_EQ(run(journal_.mark_delivered("a")).error(), CallError::shutting_down());
  const auto worker = start(outbox_worker(journal_, [] { return true; }, client_, {}));
  advance(2s);
  EXPECT_EQ(log_.count("outbox: get_due_batch failed"), 3);
  EXPECT_FALSE(worker.is_finished());
}

}  // namespace
}  // namespace kelvaron::store
