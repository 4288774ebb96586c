// What reconciliation makes of one set of stores with every kind of disagreement, compared with what an earlier build
// of it made of the same stores: journal records, database rows and outbox entries alike.

#include <regex>
#include <sstream>

#include "call/controller_fixture.h"
#include "call/finalize.h"
#include "store/timestamp.h"

namespace kelvaron::call {
namespace {

using store::FinalizationEnvelope;

/// Replaces each time stamp that the fixture chose by its name, and the others, which are the run's own, by "NOW".
std::string with_named_times(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
  static const std::regex time_stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");
  std::string named;
  auto last = text.cbegin();
  for (std::sregex_iterator match(text.begin(), text.end(), time_stamp), end; match != end; ++match) {
    named.append(last, text.cbegin() + match->position());
    const auto name = std::ranges::find(names, match->str(), &std::pair<std::string, std::string>::first);
    named += name != names.end() ? name->second : "NOW";
    last = text.cbegin() + match->position() + match->length();
  }
  return named.append(last, text.cend());
}

std::string expected() {
  return base::read_file(std::filesystem::path(KELVARON_SOURCE_DIR) / "tests/call/data/reconciled.txt").value();
}

class ReconcileHistory : public ControllerFixture {
 protected:
  void add_call(const std::string& call_id, const std::string& status, const std::string& at) {
    run(db_.insert_call({.call_id = call_id,
                         .direction = "outbound",
                         .trunk = "carrier",
                         .destination = "100",
                         .status = status,
                         .callback_url = "http://127.0.0.1:9/" + call_id,
                         .created_at = at,
                         .updated_at = at}))
        .value();
    if (status == "queued") return;
    execute(
        fmt::format("INSERT INTO attempts (call_id, attempt_number, started_at, ended_at, result, "
                    "duration_seconds, sip_final_code) VALUES ('{0}', 1, '{1}', {2}, 'answered', 30, 200)",
                    call_id, at, status == "in_progress" ? "NULL" : fmt::format("'{}'", at)));
  }

  FinalizationEnvelope record_of(const std::string& call_id, const std::string& at) {
    store::Cdr cdr = cdr_of_call(row(call_id));
    cdr.setup_time = at;
    cdr.end_time = at;
    cdr.duration_secs = 30;
    cdr.billsec = 25;
    cdr.answered = true;
    cdr.disposition = "ANSWERED";
    const Json payload = build_callback_payload({"completed", cdr, {{.result = "answered", .duration_seconds = 30}}});
    const int64_t attempt = run(test::all_attempts(db_)).value().back().id;
    return {.status = "completed",
            .attempt = store::AttemptById{attempt, "answered", 30, 200},
            .cdr = cdr,
            .callback = store::ResultCallback{"http://127.0.0.1:9/" + call_id, payload.dump()}};
  }

  std::string describe_stores() {
    std::string text = "journal\n";
    std::map<std::string, std::string> records;
    for (const auto& [call_id, record] : journal()) records.emplace(call_id, base::write_json(record));
    for (const auto& [call_id, line] : records) text += line + "\n";
    text += "calls\n";
    for (const store::CallRow& call : run(test::all_calls(db_)).value()) {
      text += fmt::format("{} {} {} {}\n", call.call_id, call.status, call.created_at, call.updated_at);
    }
    text += "attempts\n";
    for (const store::AttemptRow& attempt : run(test::all_attempts(db_)).value()) {
      text += fmt::format("{} {} {} {} {}\n", attempt.call_id, attempt.started_at, attempt.ended_at.value_or("-"),
                          attempt.result.value_or("-"), attempt.duration_seconds);
    }
    text += "outbox\n";
    const auto outbox = run(store::CallbackJournal::open(directory_.path() / "callbacks", 0)).value();
    std::map<std::string, std::string> entries;
    for (const auto& [call_id, entry] : run(outbox.snapshot()).value()) {
      entries.emplace(call_id, fmt::format("{} {} {} {}", call_id, entry.url, entry.payload, entry.created_at));
    }
    for (const auto& [call_id, entry] : entries) text += entry + "\n";
    return text;
  }

  /// The calls with rows in the old tables, as the lines of the two journals name them, in the order of writing.
  std::string describe_order() const {
    std::vector<std::string> calls;
    const auto add_calls_of = [&calls](const std::filesystem::path& path) {
      static const std::regex call_id(R"re("call_id":"(legacy[^"]*)")re");
      std::istringstream lines(base::read_file(path).value());
      std::smatch found;
      for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, found, call_id)) calls.push_back(found[1].str());
      }
    };
    std::vector<std::filesystem::path> days = store::list_directory(*config_.cdr_dir).value();
    std::erase_if(days, [](const std::filesystem::path& day) { return day.extension() != ".journal"; });
    std::ranges::sort(days);
    for (const std::filesystem::path& day : days) add_calls_of(day);
    std::string text = fmt::format("journal order\n{}\n", fmt::join(calls, " "));
    calls.clear();
    add_calls_of(directory_.path() / "callbacks/active.journal");
    return text + fmt::format("outbox order\n{}\n", fmt::join(calls, " "));
  }
};

TEST_F(ReconcileHistory, ReconcilesAsItAlwaysDid) {
  const std::vector<std::pair<std::string, std::string>> times = {
      {store::timestamp_before(5h), "T5"}, {store::timestamp_before(4h), "T4"}, {store::timestamp_before(3h), "T3"},
      {store::timestamp_before(2h), "T2"}, {store::timestamp_before(1h), "T1"}, {"2001-01-01T00:00:00", "EXPIRED"}};
  const auto at = [&](size_t index) { return times.at(index).first; };
  {
    const auto cdr = run(store::FinalizationJournal::start(config_.cdr_dir, 0)).value();
    const auto outbox = run(store::CallbackJournal::open(directory_.path() / "callbacks", 0)).value();

    add_call("recorded", "completed", at(0));
    const auto recorded = record_of("recorded", at(0));
    run(cdr.write_and_sync(recorded)).value();
    run(outbox.enqueue_synced("recorded", recorded.callback->url, recorded.callback->payload)).value();
    run(outbox.mark_delivered("recorded")).value();

    // Its record was lost, but its callback went out, and it says how the call ended.
    add_call("delivered-only", "completed", at(1));
    const auto delivered = record_of("delivered-only", at(1));
    run(outbox.enqueue_synced("delivered-only", delivered.callback->url, delivered.callback->payload)).value();
    run(outbox.reschedule("delivered-only", 1, "timeout", at(2))).value();
    run(outbox.mark_delivered("delivered-only")).value();

    add_call("dead-only", "failed", at(1));
    const auto dead = record_of("dead-only", at(1));
    run(outbox.enqueue_synced("dead-only", dead.callback->url, dead.callback->payload)).value();
    run(outbox.mark_dead("dead-only", 10, "http 500")).value();

    add_call("rows-only", "cancelled", at(2));

    add_call("queued-recorded", "queued", at(2));
    run(db_.claim_queued_attempt("queued-recorded")).value();
    execute("UPDATE calls SET status = 'queued' WHERE call_id = 'queued-recorded'");
    run(cdr.write_and_sync(record_of("queued-recorded", at(3)))).value();

    add_call("interrupted", "in_progress", at(3));

    add_call("callback-lost", "completed", at(3));
    run(cdr.write_and_sync(record_of("callback-lost", at(3)))).value();

    add_call("expired", "completed", times.back().first);

    add_call("legacy", "completed", at(2));
    execute(fmt::format(
        "INSERT INTO cdr (call_id, direction, trunk, destination, setup_time, end_time, duration_secs, billsec, "
        "answered, disposition, rtp_in_packets, rtp_out_packets) VALUES ('legacy', 'outbound', 'carrier', '100', "
        "'{0}', '{0}', 50, 47, 1, 'NO ANSWER', 0, 0);"
        "INSERT INTO callback_outbox (call_id, url, payload, status, attempts, next_retry_at, last_error, "
        "created_at, updated_at) VALUES ('legacy', 'http://old', 'sent', 'retrying', 3, '{0}', NULL, '{0}', '{0}')",
        at(2)));
    // More rows of the old tables: those of calls that the journals know are left alone, and the others are imported
    // in the order of the tables, which is not the order of their ids or of their insertion.
    add_call("legacy-early", "completed", at(0));
    add_call("legacy-dead", "failed", at(1));
    add_call("legacy-pending", "completed", at(3));
    execute(fmt::format(
        "INSERT INTO cdr (call_id, direction, trunk, destination, setup_time, end_time, duration_secs, billsec, "
        "answered, disposition, rtp_in_packets, rtp_out_packets) VALUES "
        "('legacy-early', 'outbound', 'carrier', '100', '{0}', '{1}', 20, 18, 1, 'ANSWERED', 5, 6), "
        "('legacy-dead', 'outbound', 'carrier', '100', '{1}', '{1}', 0, 0, 0, 'FAILED', 0, 0), "
        "('recorded', 'outbound', 'carrier', '100', '{0}', '{0}', 1, 1, 0, 'BUSY', 0, 0), "
        "('expired', 'outbound', 'carrier', '100', '{2}', '{2}', 1, 1, 1, 'ANSWERED', 0, 0);"
        "INSERT INTO callback_outbox (call_id, url, payload, status, attempts, next_retry_at, last_error, "
        "created_at, updated_at) VALUES "
        "('legacy-pending', 'http://old/pending', 'pending', 'pending', 0, '{3}', NULL, '{4}', '{4}'), "
        "('legacy-dead', 'http://old/dead', 'dead', 'dead', 10, '{1}', 'http 500', '{1}', '{1}'), "
        "('legacy-early', 'http://old/early', 'early', 'delivered', 1, '{1}', NULL, '{0}', '{1}'), "
        "('recorded', 'http://stale', 'stale', 'delivered', 1, '{3}', NULL, '{3}', '{3}')",
        at(0), at(1), times.back().first, at(3), at(4)));
    ASSERT_TRUE(run(cdr.shutdown(test::patience)));
    ASSERT_TRUE(run(outbox.shutdown(test::patience)));
  }
  config_.cdr_retention_days = 30;
  start_controller();
  stop_controller();
  EXPECT_EQ(with_named_times(describe_stores() + describe_order(), times), expected());
}

}  // namespace
}  // namespace kelvaron::call
