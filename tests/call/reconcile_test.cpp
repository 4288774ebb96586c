#include "call/controller_fixture.h"
#include "call/finalize.h"
#include "core/call_stats.h"
#include "store/timestamp.h"

namespace kelvaron::call {
namespace {

using store::FinalizationEnvelope;

class ReconcileTest : public ControllerFixture {
 protected:
  /// A call as the previous run left it: dialled, and so with one open attempt.
  store::CallRow left_in_progress(const std::string& call_id,
                                  const std::string& created_at = store::timestamp_before(1min)) {
    run(db_.insert_call({.call_id = call_id,
                         .direction = "outbound",
                         .trunk = "carrier",
                         .destination = "100",
                         .status = "queued",
                         .callback_url = client_.url(),
                         .created_at = created_at,
                         .updated_at = created_at}))
        .value();
    attempt_ids_[call_id] = run(db_.claim_queued_attempt(call_id)).value()->id;
    return row(call_id);
  }

  /// The record that a call of 40 s would have left.
  FinalizationEnvelope real_record(const store::CallRow& call, std::string end_time = store::now_timestamp()) {
    store::Cdr cdr = cdr_of_call(call);
    cdr.end_time = std::move(end_time);
    cdr.billsec = 40;
    cdr.disposition = "ANSWERED";
    const Json payload = build_callback_payload({"completed", cdr, {{.result = "answered", .duration_seconds = 40}}});
    return {.status = "completed",
            .attempt = store::AttemptById{attempt_ids_[call.call_id], "answered", 40},
            .cdr = cdr,
            .callback = store::ResultCallback{client_.url(), payload.dump()}};
  }

  void write_to_journal(const FinalizationEnvelope& record) {
    const auto writer = run(store::FinalizationJournal::start(config_.cdr_dir, 0)).value();
    run(writer.write_and_sync(record)).value();
  }

  void write_to_outbox(const FinalizationEnvelope& record) {
    const auto outbox = run(store::CallbackJournal::open(directory_.path() / "callbacks", 0)).value();
    run(outbox.enqueue_synced(record.cdr.call_id, record.callback->url, record.callback->payload)).value();
  }

  void write_to_database(const FinalizationEnvelope& record) {
    run(db_.finalize_attempt(record.cdr.call_id, record.status, record.attempt)).value();
  }

  /// Starts and stops twice, the second time finding nothing to repair, and returns the outbox.
  store::CallbackStates reconcile() {
    start_controller();
    stop_controller();
    const uint64_t repairs = core::CallStats::global().startup_reconcile_repairs.get();
    start_controller();
    auto outbox = run(controller_->inner()->callback_journal.snapshot()).value();
    stop_controller();
    EXPECT_EQ(core::CallStats::global().startup_reconcile_repairs.get(), repairs);
    return outbox;
  }

  std::map<std::string, int64_t> attempt_ids_;
};

TEST_F(ReconcileTest, WhicheverStoreKeptTheRealEndDecides) {
  const auto in_journal = real_record(left_in_progress("in-journal"));
  write_to_journal(in_journal);
  const auto in_outbox = real_record(left_in_progress("in-outbox"));
  write_to_outbox(in_outbox);
  const auto not_in_journal = real_record(left_in_progress("not-in-journal"));
  write_to_outbox(not_in_journal);
  write_to_database(not_in_journal);

  const auto outbox = reconcile();
  for (const FinalizationEnvelope& record : {in_journal, in_outbox, not_in_journal}) {
    EXPECT_EQ(journal().at(record.cdr.call_id), record);
    EXPECT_EQ(row(record.cdr.call_id).status, "completed");
    EXPECT_EQ(outbox.at(record.cdr.call_id).payload, record.callback->payload);
  }
  EXPECT_THAT(run(test::all_attempts(db_)).value(),
              testing::Each(testing::Field(&store::AttemptRow::duration_seconds, 40)));
}

TEST_F(ReconcileTest, ACallThatLeftNoEndIsRecordedAsInterrupted) {
  left_in_progress("cut-off");
  // The journal outlives the database, so it may hold an earlier call of the same id.
  write_to_journal(real_record(left_in_progress("reused"), store::timestamp_before(1h)));

  const auto outbox = reconcile();
  for (const char* call_id : {"cut-off", "reused"}) {
    const store::Cdr cdr = journal().at(call_id).cdr;
    EXPECT_EQ(cdr.disposition, "FAILED");
    EXPECT_EQ(cdr.released_by, "shutdown");
    EXPECT_EQ(row(call_id).status, "failed");
    EXPECT_EQ(Json::parse(outbox.at(call_id).payload).at("attempts").at(0).at("result"), "interrupted");
  }
}

TEST_F(ReconcileTest, ARecordIsRebuiltFromTheDatabaseUnlessItHasExpired) {
  write_to_database(real_record(left_in_progress("recent")));
  write_to_database(real_record(left_in_progress("purged")));
  execute("UPDATE calls SET updated_at = '2001-01-01T00:00:00' WHERE call_id = 'purged'");
  write_to_journal(real_record({.call_id = "compacted"}, "2001-01-01T00:00:00"));
  const auto reused = left_in_progress("reused");
  write_to_database(real_record(reused));
  write_to_journal(real_record(reused, store::timestamp_before(1h)));
  // A call that ended on a day whose journal file is gone.
  const std::string lost_day = store::timestamp_days_ago(3);
  write_to_database(real_record(left_in_progress("lost-day", lost_day)));
  execute(fmt::format("UPDATE attempts SET ended_at = '{}' WHERE call_id = 'lost-day'", lost_day));

  const auto outbox = reconcile();
  EXPECT_GE(journal().at("reused").cdr.end_time, reused.created_at);
  // The attempt's duration is its talk time, which is billed whole.
  const store::Cdr cdr = journal().at("recent").cdr;
  EXPECT_EQ(cdr.disposition, "ANSWERED");
  EXPECT_EQ(cdr.duration_secs, 40);
  EXPECT_EQ(cdr.billsec, 40);
  EXPECT_EQ(journal().at("lost-day").cdr.billsec, 40);
  EXPECT_FALSE(journal().contains("purged"));
  EXPECT_THAT(outbox,
              testing::UnorderedElementsAre(testing::Key("recent"), testing::Key("reused"), testing::Key("lost-day")));
  // The first start said what it rebuilt, and the second, finding nothing to rebuild, said nothing.
  EXPECT_EQ(log_.count("reconcile: records rebuilt from the database; they lack the codec, the RTP packet counts and "
                       "who hung up count=3\n"),
            1);
  EXPECT_EQ(log_.count(fmt::format("reconcile: the CDR journal has no file for a day of recorded calls; their records "
                                   "were rebuilt day={} count=1\n",
                                   lost_day.substr(0, 10))),
            1);
}

TEST_F(ReconcileTest, TheOldTablesAreImportedBeforeAnythingIsRebuilt) {
  write_to_database(real_record(left_in_progress("legacy")));
  execute(fmt::format(R"(
      INSERT INTO cdr (call_id, direction, trunk, destination, setup_time, end_time, duration_secs, billsec, answered,
                       disposition, rtp_in_packets, rtp_out_packets)
        VALUES ('legacy', 'outbound', 'carrier', '100', '{0}', '{0}', 50, 47, 1, 'ANSWERED', 0, 0);
      INSERT INTO callback_outbox (call_id, url, payload, status, attempts, next_retry_at, created_at, updated_at)
        VALUES ('legacy', 'http://old', 'sent', 'delivered', 0, '{0}', '{0}', '{0}'))",
                      store::now_timestamp()));

  const auto outbox = reconcile();
  EXPECT_EQ(journal().at("legacy").cdr.billsec, 47);
  EXPECT_EQ(outbox.at("legacy").status, store::CallbackStatus::Delivered);
}

// The outbox is rewritten only once the start is over, however much of it is superseded.
TEST_F(ReconcileTest, TheOutboxIsCompactedAfterTheStart) {
  const std::filesystem::path path = directory_.path() / "callbacks" / "active.journal";
  std::string lines;
  for (int i = 0; i < 30; ++i) {
    lines += store::journal_line(
        store::EnqueueEvent{"again", "http://127.0.0.1:9", std::string(3000, 'p'), store::now_timestamp()});
  }
  lines += store::journal_line(store::DeliveredEvent{"again"});
  directory_.write(path, lines);
  start_controller();
  ASSERT_EQ(run(controller_->inner()->callback_journal.pending_count()).value(), 0);
  EXPECT_EQ(std::ranges::count(base::read_file(path).value(), '\n'), 2);
  stop_controller();
}

// A lost or blanked outbox sends every callback of the retention again, which an operator must hear of; so must he
// of records lost in a crash, and of what a compaction left.
TEST_F(ReconcileTest, TheStartSaysWhatItRepairsInTheOutbox) {
  for (const char* call_id : {"first", "second"}) {
    const auto record = real_record(left_in_progress(call_id));
    write_to_journal(record);
    write_to_database(record);
  }
  const std::filesystem::path outbox = directory_.path() / "callbacks" / "active.journal";
  const std::string sent_again =
      "reconcile: the callback journal was missing or empty; the callbacks of the recorded calls will be sent again "
      "count=2";
  const auto kept = [&] { return base::read_file(outbox).value(); };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string_view says;
    size_t sent_again;
  };
  const Case cases[] = {
      {"missing", [] {}, "", 1},
      {"empty", [&] { directory_.write(outbox, ""); }, "", 1},
      {"zeros", [&] { directory_.write(outbox, std::string(3 * 4096, '\0')); },
       "callback journal ends in zero bytes, more than one line: the records written there were lost in a crash", 1},
      {"torn first line", [&] { directory_.write(outbox, std::string(10, '\0')); },
       "detected partial trailing line in callback journal", 1},
      {"zero tail", [&] { directory_.write(outbox, kept() + std::string(3 * 4096, '\0')); },
       "callback journal ends in zero bytes, more than one line", 0},
      {"half a line, then zeros",
       [&] {
         const std::string lines = kept();
         directory_.write(outbox, lines + lines.substr(0, lines.find('\n') / 2) + std::string(3 * 4096, '\0'));
       },
       "callback journal ends in zero bytes, more than one line", 0},
      {"torn line", [&] { directory_.write(outbox, kept() + std::string(10, '\0')); },
       "detected partial trailing line in callback journal", 0},
      {"compaction left", [&] { directory_.write(outbox.native() + ".tmp", kept()); },
       "removed the file of an unfinished callback journal compaction", 0},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const size_t before = log_.count(sent_again);
    const size_t said = each.says.empty() ? 0 : log_.count(each.says);
    each.damage();
    start_controller();
    EXPECT_EQ(log_.count(sent_again), before + each.sent_again);
    if (!each.says.empty()) EXPECT_EQ(log_.count(each.says), said + 1);
    EXPECT_EQ(run(controller_->inner()->callback_journal.call_ids()).value(),
              (std::vector<std::string>{"first", "second"}));
    stop_controller();
  }
  EXPECT_FALSE(std::filesystem::exists(outbox.native() + ".tmp"));
  EXPECT_FALSE(log_.contains("callbacks of recorded calls were missing from the callback journal"));
}

TEST_F(ReconcileTest, QueuedCallsAreDialledAsTheLimitAllows) {
  for (const char* call_id : {"a", "b"}) {
    run(db_.insert_call({.call_id = call_id, .trunk = "carrier", .destination = "100", .status = "queued"})).value();
  }
  config_.max_concurrent_calls = 1;
  start_controller();
  test::FakeCall first = trunk_.expect_call();
  // The calls start on different loops, so either may win the one slot.
  const char* const second = first.call_id() == "a" ? "b" : "a";
  advance(100ms);
  EXPECT_EQ(row(second).status, "queued");
  first.respond(486);
  EXPECT_EQ(trunk_.expect_call().call_id(), second);
}

}  // namespace
}  // namespace kelvaron::call
