#include "store/db/db.h"

#include "core/call_stats.h"
#include "store/db/schema.h"
#include "store/faulty_disk.h"
#include "support/runtime_test.h"
#include "support/stored_rows.h"
#include "support/temp_dir.h"

namespace kelvaron::store {
namespace {

using core::CallStats;
using testing::ElementsAre;
using testing::StartsWith;
using Pending = runtime::TaskHandle<CallResult<>>;

CallRow call_row(std::string id, std::string status = "queued") {
  return {std::move(id), "outbound", "t",  "+331", "é'\"", std::nullopt, std::move(status),
          "http://x",    true,       "{}", "2",    "2000", "2001"};
}

constexpr auto every_row = [](const auto&...) { return true; };

class Database : public test::RuntimeTest {
 protected:
  ~Database() override { release_.set(); }

  Db::Reply<> sql(std::string statements) {
    return db_.call([statements](Connection& connection) { return connection.execute_batch(statements); });
  }

  std::vector<std::string> call_ids() {
    std::vector<std::string> ids;
    const auto rows = run(test::all_calls(db_)).value();
    for (const CallRow& row : rows) ids.push_back(row.call_id);
    std::ranges::sort(ids);
    return ids;
  }

  // Keeps the database thread busy until release_ is set.
  void occupy_thread() {
    const runtime::Flag entered;
    release_ = {};
    start(db_.call([entered, release = release_](Connection&) -> CallResult<> {
      entered.set();
      test::wait(release.wait());
      return {};
    }));
    test::wait(entered.wait());
  }

  // Runs the job between the insertions of "a" and "z", all in one transaction.
  std::vector<std::string> run_in_group(Db::Reply<> job) {
    occupy_thread();
    const Pending jobs[] = {start(db_.insert_call(call_row("a"))), start(std::move(job)),
                            start(db_.insert_call(call_row("z")))};
    settle();
    release_.set();
    std::vector<std::string> outcomes;
    for (const Pending& each : jobs) {
      const auto result = finish(each);
      outcomes.push_back(result ? "ok" : result.error().text());
    }
    return outcomes;
  }

  test::TempDir directory_;
  std::filesystem::path path_ = directory_.path() / "kelvaron.db";
  Db db_ = run(Db::open(path_)).value();
  runtime::Flag release_;
};

TEST_F(Database, IsReadableByItsOwnerAlone) {
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path_.native() + suffix), 0600) << suffix;
}

TEST_F(Database, EveryEarlierVersionMigratesWithItsRows) {
  for (size_t version = 1; version <= 9; ++version) {
    SCOPED_TRACE(version);
    const auto path = directory_.path() / fmt::format("v{}.db", version);
    Connection old = Connection::open(path).value();
    ASSERT_TRUE(old.execute("BEGIN"));
    for (const char* step : migration_steps().first(version)) ASSERT_TRUE(old.execute_batch(step));
    ASSERT_TRUE(old.execute_batch(
        fmt::format("INSERT INTO calls (call_id, direction, trunk, destination, created_at, updated_at) VALUES "
                    "('c','d','t','1','',''); "
                    "INSERT INTO attempts (call_id, attempt_number, started_at) VALUES ('c',1,''); "
                    "INSERT INTO cdr (call_id, {}, end_time) VALUES ('c','','e'); PRAGMA user_version = {}; COMMIT",
                    version < 4 ? "start_time" : "setup_time", version)));

    const Db db = run(Db::open(path)).value();
    EXPECT_EQ(old.query_integer("PRAGMA user_version").value(), 9);
    EXPECT_EQ(run(test::all_calls(db)).value().at(0).status, "queued");
    EXPECT_EQ(run(test::all_attempts(db)).value().size(), 1);
    EXPECT_EQ(run(db.list_cdrs(every_row)).value().size(), version < 4 ? 0 : 1);
    EXPECT_TRUE(run(db.list_recordings()) && run(db.list_endpoints()) && run(db.list_inbound_routes()) &&
                run(db.list_callback_outbox(every_row)));
    EXPECT_EQ(log_.contains(fmt::format("from={} to=9", version)), version < 9);
  }
}

TEST_F(Database, TheOldTablesGiveWholeTheRowsThatTheFilterPicksInTheirOrder) {
  ASSERT_TRUE(
      run(sql("INSERT INTO calls (call_id, direction, trunk, destination, created_at, updated_at) VALUES "
              "('a','d','t','1','',''), ('b','d','t','1','',''), ('c','d','t','1','',''); "
              "INSERT INTO cdr (call_id, trunk, caller_id, setup_time, end_time, billsec, disposition, model) VALUES "
              "('c','t3',NULL,'3','e3',3,'BUSY','m3'), ('a','t1','+331','1','e1',1,'ANSWERED','m1'), "
              "('b','t2',NULL,'2','e2',2,'FAILED',NULL); "
              "INSERT INTO callback_outbox VALUES ('y','u1','p1','dead',4,'r1','e','2',''), "
              "('x','u2','p2','pending',0,'r2',NULL,'1',''), ('z','u3','p3','delivered',1,'r3',NULL,'3','')")));
  std::vector<std::string> seen;
  const auto cdrs = run(db_.list_cdrs([&](const std::string& call_id, const std::string& end_time) {
                      seen.push_back(call_id + " " + end_time);
                      return call_id != "b";
                    })).value();
  EXPECT_THAT(seen, ElementsAre("a e1", "b e2", "c e3"));
  EXPECT_THAT(cdrs, ElementsAre(Cdr{.call_id = "a",
                                    .direction = "outbound",
                                    .trunk = "t1",
                                    .caller_id = "+331",
                                    .setup_time = "1",
                                    .end_time = "e1",
                                    .billsec = 1,
                                    .disposition = "ANSWERED",
                                    .model = "m1"},
                                Cdr{.call_id = "c",
                                    .direction = "outbound",
                                    .trunk = "t3",
                                    .setup_time = "3",
                                    .end_time = "e3",
                                    .billsec = 3,
                                    .disposition = "BUSY",
                                    .model = "m3"}));

  seen.clear();
  const auto callbacks = run(db_.list_callback_outbox([&](const std::string& call_id) {
                           seen.push_back(call_id);
                           return call_id != "x";
                         })).value();
  EXPECT_THAT(seen, ElementsAre("x", "y", "z"));
  EXPECT_THAT(callbacks, ElementsAre(CallbackOutboxRow{"y", "u1", "p1", "dead", 4, "r1", "e", "2", ""},
                                     CallbackOutboxRow{"z", "u3", "p3", "delivered", 1, "r3", std::nullopt, "3", ""}));
}

TEST_F(Database, FailedMigrationLeavesNothingBehind) {
  Connection old = Connection::open(directory_.path() / "old.db").value();
  ASSERT_TRUE(old.execute_batch("PRAGMA user_version = 4"));  // Without the table that version 6 alters.
  EXPECT_EQ(run(Db::open(directory_.path() / "old.db")).error(), CallError::storage("no such table: cdr"));
  EXPECT_EQ(old.query_integer("PRAGMA user_version").value(), 4);
  EXPECT_EQ(old.query_integer("SELECT COUNT(*) FROM sqlite_master").value(), 0);
}

TEST_F(Database, CallIsClaimedOnceAndFinalizedWithItsAttempt) {
  ASSERT_TRUE(run(db_.insert_call(call_row("c"))));
  EXPECT_EQ(run(db_.insert_call(call_row("c", "failed"))).error(), CallError::duplicate("c"));
  EXPECT_THAT(run(test::all_calls(db_)).value(), ElementsAre(call_row("c")));

  const NewAttempt attempt = run(db_.claim_queued_attempt("c")).value().value();
  EXPECT_FALSE(run(db_.claim_queued_attempt("c")).value());
  EXPECT_FALSE(run(db_.cancel_queued_call("c")).value());

  const AttemptById answered{attempt.id, "answered", 30, 200};
  EXPECT_EQ(run(db_.finalize_attempt("other", "completed", answered)).error(), CallError::not_found("other"));
  EXPECT_FALSE(run(test::all_attempts(db_)).value().at(0).ended_at);

  ASSERT_TRUE(run(db_.finalize_attempt("c", "completed", answered)));
  const CallRow call = run(test::all_calls(db_)).value().at(0);
  EXPECT_EQ(call.status, "completed");
  EXPECT_THAT(run(test::all_attempts(db_)).value(),
              ElementsAre(AttemptRow{attempt.id, "c", 1, attempt.started_at, call.updated_at, "answered", 30, 200}));
}

TEST_F(Database, AnInboundClaimIsWholeAndOnlyAnUnfinishedOneIsWithdrawn) {
  const NewAttempt attempt = run(db_.claim_inbound_call(call_row("in", "in_progress"))).value();
  EXPECT_EQ(attempt.attempt_number, 1);
  EXPECT_EQ(run(db_.claim_inbound_call(call_row("in", "in_progress"))).error(), CallError::duplicate("in"));
  EXPECT_EQ(run(test::all_attempts(db_)).value().size(), 1) << "a refused claim opens no attempt";

  ASSERT_TRUE(run(db_.claim_inbound_call(call_row("done", "in_progress"))));
  ASSERT_TRUE(run(db_.finalize_attempt("done", "completed", CloseOpenAttempt{"answered"})));
  EXPECT_TRUE(run(db_.withdraw_call("in")).value());
  EXPECT_FALSE(run(db_.withdraw_call("in")).value());
  EXPECT_FALSE(run(db_.withdraw_call("done")).value());
  EXPECT_THAT(run(test::all_calls(db_)).value(), ElementsAre(testing::Field(&CallRow::call_id, "done")));
  EXPECT_THAT(run(test::all_attempts(db_)).value(), ElementsAre(testing::Field(&AttemptRow::call_id, "done")));
}

TEST_F(Database, OnlyOpenAttemptsAreClosed) {
  ASSERT_TRUE(run(db_.claim_inbound_call(call_row("busy", "in_progress"))));
  ASSERT_TRUE(run(db_.finalize_attempt("busy", "failed", CloseOpenAttempt{"busy"})));
  ASSERT_TRUE(run(db_.claim_inbound_call(call_row("left", "in_progress"))));
  EXPECT_EQ(run(db_.close_dangling_attempts()).value(), 0) << "a call in progress keeps its attempt open";
  ASSERT_TRUE(run(db_.finalize_attempt("left", "failed", NoAttempt{})));
  EXPECT_EQ(run(db_.close_dangling_attempts()).value(), 1);
  const auto attempts = run(test::all_attempts(db_)).value();
  const auto result_of = [&](std::string_view call_id) {
    return std::ranges::find(attempts, call_id, &AttemptRow::call_id)->result;
  };
  EXPECT_EQ(result_of("busy"), "busy");
  EXPECT_EQ(result_of("left"), "interrupted");

  ASSERT_TRUE(run(sql("UPDATE attempts SET duration_seconds='long'")));
  EXPECT_FALSE(run(test::all_attempts(db_)));
}

TEST_F(Database, PurgeSparesLiveCallsAndThoseWithARecording) {
  for (const auto& row : {call_row("old", "failed"), call_row("recorded", "completed"), call_row("live")}) {
    ASSERT_TRUE(run(db_.insert_call(row)));
  }
  ASSERT_TRUE(
      run(sql("INSERT INTO attempts (call_id, attempt_number, started_at) VALUES ('old',1,''); "
              "INSERT INTO cdr (call_id, setup_time, end_time) VALUES ('old','',''); "
              "INSERT INTO callback_outbox VALUES ('old','','','pending',0,'',NULL,'',''), "
              "('live','','','dead',0,'',NULL,'','')")));
  ASSERT_TRUE(run(db_.upsert_recording({"recorded", "t1", "e1", "c"})));
  ASSERT_TRUE(run(db_.upsert_recording({"recorded", "t2", "e2", "c"})));
  EXPECT_THAT(run(db_.list_recordings()).value(), ElementsAre(RecordingRow{"recorded", "t2", "e2"}));

  const PurgeCounts early = run(db_.purge_retention("2001")).value();
  EXPECT_EQ(early.calls_deleted, 0);
  EXPECT_EQ(early.outbox_deleted, 1);
  EXPECT_EQ(run(db_.purge_retention("2002")).value().calls_deleted, 1);
  EXPECT_TRUE(run(db_.list_callback_outbox(every_row)).value().empty());
  ASSERT_TRUE(run(db_.delete_recording("recorded")));
  ASSERT_TRUE(run(db_.purge_retention("2002")));
  EXPECT_THAT(call_ids(), ElementsAre("live"));
}

TEST_F(Database, EndpointsAndRoutesComeBackAsStored) {
  const EndpointRecord first{"a", "h", "p", "u", std::nullopt, "pw", "1", "tcp", false, 60, UINT64_MAX, true, "c", "m"};
  ASSERT_TRUE(run(db_.insert_endpoint(first)));
  EXPECT_EQ(run(db_.insert_endpoint(first)).error(), CallError::duplicate("a"));
  EXPECT_THAT(run(db_.list_endpoints()).value(), ElementsAre(first));
  ASSERT_TRUE(
      run(db_.update_endpoint({"a", "h2", std::nullopt, "u2", "a2", "pw2", "2", "udp", true, 70, 5, true, "x", "x"})));
  ASSERT_TRUE(run(db_.set_endpoint_active("a", false)));
  const EndpointRecord second = run(db_.list_endpoints()).value().at(0);
  EXPECT_EQ(second, (EndpointRecord{"a", "h2", std::nullopt, "u2", "a2", "pw2", "2", "udp", true, 70, 5, false, "c",
                                    second.updated_at}));
  ASSERT_TRUE(run(db_.delete_endpoint("a")));
  EXPECT_TRUE(run(db_.list_endpoints()).value().empty());

  ASSERT_TRUE(run(db_.upsert_inbound_route({"t", "1", "+1", "webhook", "u1", "c1", "m1"})));
  ASSERT_TRUE(run(db_.upsert_inbound_route({"t", "1", "(1)", "webhook", "u2", "c2", "m2"})));
  EXPECT_THAT(run(db_.list_inbound_routes()).value(),
              ElementsAre(InboundRouteRow{"t", "1", "(1)", "webhook", "u2", "c1", "m2"}));
  EXPECT_TRUE(run(db_.delete_inbound_route("t", "1")).value());
  EXPECT_FALSE(run(db_.delete_inbound_route("t", "1")).value());
}

TEST_F(Database, FailingJobInAGroupSpoilsNoOther) {
  const uint64_t grouped = CallStats::global().db_group_commit_jobs.get();
  EXPECT_THAT(run_in_group(sql("DELETE FROM calls; SELECT * FROM nothing_here")),
              ElementsAre("ok", "no such table: nothing_here", "ok"));
  EXPECT_THAT(call_ids(), ElementsAre("a", "z"));
  EXPECT_EQ(CallStats::global().db_group_commit_jobs.get(), grouped + 3);

  const auto throwing = [](Connection& connection) -> CallResult<> {
    TRY(connection.execute("DELETE FROM calls"));
    throw std::runtime_error("bug");
  };
  EXPECT_EQ(run(db_.call(throwing)).error(), CallError::storage("db job panicked"));
  EXPECT_THAT(run_in_group(db_.call(throwing)), ElementsAre("ok", "db job panicked", "ok"));
  EXPECT_THAT(call_ids(), ElementsAre("a", "z"));
}

TEST_F(Database, NobodyHearsOfSuccessWhenTheGroupIsLost) {
  EXPECT_THAT(run_in_group(sql("PRAGMA defer_foreign_keys=ON; INSERT INTO recordings VALUES ('nobody','','','')")),
              testing::Each(StartsWith("transaction commit failed: ")));
  // A full disk makes SQLite roll the whole transaction back by itself, like this.
  EXPECT_THAT(run_in_group(sql("ROLLBACK; SELECT * FROM nothing_here")),
              testing::Each(StartsWith("failed to rollback savepoint: ")));
  EXPECT_THAT(call_ids(), ElementsAre());
  EXPECT_THAT(run_in_group(db_.ping()), testing::Each("ok"));
}

TEST_F(Database, FullQueueRefusesRequestsWhileBookkeepingWaitsItsTurn) {
  freeze_clock();
  occupy_thread();
  const Pending queued = start(db_.waiting_for_room(1s).insert_call(call_row("queued")));
  const Pending abandoned = start(db_.insert_call(call_row("abandoned")));
  for (size_t i = 2; i < Db::queue_capacity; ++i) start(db_.ping());
  const uint64_t refusals = CallStats::global().db_busy_rejections.get();
  EXPECT_EQ(run(db_.insert_call(call_row("refused"))).error(), CallError::db_busy());
  EXPECT_EQ(CallStats::global().snapshot().db_queue_depth, Db::queue_capacity);

  const Pending impatient = start(db_.waiting_for_room(1s).insert_call(call_row("impatient")));
  const Pending patient = start(db_.waiting_for_room(5s).insert_call(call_row("patient")));
  abandoned.abort();
  advance(2s);
  EXPECT_EQ(finish(impatient).error(), CallError::db_busy());
  EXPECT_EQ(CallStats::global().db_busy_rejections.get(), refusals + 2);

  release_.set();
  EXPECT_TRUE(finish(queued));
  EXPECT_TRUE(finish(patient));
  EXPECT_THAT(call_ids(), ElementsAre("abandoned", "patient", "queued"));
}

}  // namespace
}  // namespace kelvaron::store
