#include "history.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/random.h"
#include "process.h"
#include "runtime/blocking.h"
#include "runtime/spawn.h"
#include "store/db/db.h"
#include "store/finalization.h"
#include "store/outbox/callback_writer.h"
#include "store/timestamp.h"
#include "support/daemon.h"

namespace kelvaron::bench {
namespace {

namespace fs = std::filesystem;

constexpr int history_days = 80;
constexpr size_t result_payload_bytes = 3400;
constexpr size_t request_payload_bytes = 500;

uint64_t bytes_below(const fs::path& directory) {
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

/// A JSON text of about `bytes`, shaped like what callers send and receive: a list of turns of speech.
std::string speech(size_t bytes, std::string_view call_id) {
  Json turns = Json::array();
  size_t size = 0;
  for (int turn = 0; size < bytes; ++turn) {
    std::string text = fmt::format("Turn {} of call {}: ", turn, call_id);
    text.resize(120, turn % 2 == 0 ? 'a' : 'e');
    size += text.size() + 30;
    turns.push_back({{"role", turn % 2 == 0 ? "agent" : "caller"}, {"text", std::move(text)}});
  }
  return Json{{"call_id", call_id}, {"transcript", std::move(turns)}}.dump();
}

/// One finished call, as the daemon leaves it in each of its stores.
struct FinishedCall {
  std::string call_id;
  std::string created_at;
  std::string ended_at;
  int64_t attempt_id = 0;
};

class HistoryWriter {
 public:
  HistoryWriter(const fs::path& data_dir, size_t calls, int expired_days)
      : data_dir_(data_dir), calls_(calls), expired_days_(expired_days) {
    require(sqlite3_open((data_dir / "kelvaron.db").c_str(), &database_) == SQLITE_OK, "cannot open the database");
    execute("BEGIN");
  }
  ~HistoryWriter() { sqlite3_close(database_); }

  void write() {
    const std::chrono::seconds span = 24h * history_days;
    std::ofstream outbox(data_dir_ / "callbacks" / "active.journal", std::ios::app);
    write_expired(outbox);
    std::ofstream day_file;
    std::string day;
    for (size_t index = 0; index < calls_; ++index) {
      const Duration age = span - span * static_cast<int64_t>(index) / static_cast<int64_t>(calls_);
      const FinishedCall call{fmt::format("{:08x}-hist-{:04x}-{:012}", index, index % 65536, index),
                              store::timestamp_before(age), store::timestamp_before(age - 40s),
                              static_cast<int64_t>(index + 1)};
      insert_rows(call);
      const store::FinalizationEnvelope record = record_of(call);
      if (record.cdr.end_time.substr(0, 10) != day) {
        day = record.cdr.end_time.substr(0, 10);
        day_file = std::ofstream(data_dir_ / "cdr" / (day + ".journal"), std::ios::app);
      }
      day_file << base::write_json(record) << '\n';
      write_callback(outbox, index, call.call_id, *record.callback, call.ended_at);
    }
    execute("COMMIT");
    require(outbox.good() && day_file.good(), "cannot write the journals");
  }

  /// Of the calls older than the retention, at the same rate.
  [[nodiscard]] size_t expired_calls() const { return calls_ * expired_days_ / history_days; }

 private:
  static void write_callback(std::ofstream& outbox, size_t index, const std::string& call_id,
                             const store::ResultCallback& callback, const std::string& at) {
    outbox << store::journal_line(store::EnqueueEvent{call_id, callback.url, callback.payload, at});
    // One callback in twenty failed once before it went through.
    if (index % 20 == 0) outbox << store::journal_line(store::RetryEvent{call_id, 1, at, "timeout"});
    outbox << store::journal_line(store::DeliveredEvent{call_id});
  }

  void write_expired(std::ofstream& outbox) const {
    const std::chrono::seconds newest = 24h * (history_retention_days + 1);
    const std::chrono::seconds span = 24h * expired_days_;
    const size_t calls = expired_calls();
    for (size_t index = 0; index < calls; ++index) {
      const Duration age = newest + span - span * static_cast<int64_t>(index) / static_cast<int64_t>(calls);
      const std::string call_id = fmt::format("{:08x}-past-{:04x}-{:012}", index, index % 65536, index);
      write_callback(outbox, index, call_id, {"https://crm.example/result", speech(result_payload_bytes, call_id)},
                     store::timestamp_before(age));
    }
  }

  void execute(const char* sql) {
    require(sqlite3_exec(database_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(database_));
  }

  void run(const char* sql, const std::vector<std::string>& texts, int64_t number) {
    sqlite3_stmt* statement = nullptr;
    require(sqlite3_prepare_v2(database_, sql, -1, &statement, nullptr) == SQLITE_OK, sqlite3_errmsg(database_));
    for (size_t index = 0; index < texts.size(); ++index) {
      sqlite3_bind_text(statement, static_cast<int>(index + 1), texts[index].c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(statement, static_cast<int>(texts.size() + 1), number);
    const int stepped = sqlite3_step(statement);
    sqlite3_finalize(statement);
    require(stepped == SQLITE_DONE, sqlite3_errmsg(database_));
  }

  void insert_rows(const FinishedCall& call) {
    run("INSERT INTO calls (call_id, direction, trunk, destination, caller_id, status, callback_url, payload, "
        "created_at, updated_at, recording) VALUES (?1, 'outbound', 'carrier', '+33612345678', '+33100000000', "
        "'completed', 'https://crm.example/result', ?2, ?3, ?4, ?5)",
        {call.call_id, speech(request_payload_bytes, call.call_id), call.created_at, call.ended_at}, 0);
    run("INSERT INTO attempts (call_id, attempt_number, started_at, ended_at, result, duration_seconds, "
        "sip_final_code, id) VALUES (?1, 1, ?2, ?3, 'answered', 40, 200, ?4)",
        {call.call_id, call.created_at, call.ended_at}, call.attempt_id);
  }

  static store::FinalizationEnvelope record_of(const FinishedCall& call) {
    store::Cdr cdr{.call_id = call.call_id,
                   .direction = "outbound",
                   .trunk = "carrier",
                   .destination = "+33612345678",
                   .caller_id = "+33100000000",
                   .setup_time = call.created_at,
                   .answer_time = call.created_at,
                   .end_time = call.ended_at,
                   .pdd_ms = 900,
                   .ring_secs = 4,
                   .duration_secs = 40,
                   .billsec = 36,
                   .answered = true,
                   .disposition = "ANSWERED",
                   .sip_code = 200,
                   .released_by = "remote",
                   .codec = "PCMU",
                   .rtp_in_packets = 2000,
                   .rtp_out_packets = 2000,
                   .ttft_ms = 700,
                   .backend = "gemini",
                   .model = "live"};
    return {
        .status = "completed",
        .attempt = store::AttemptById{call.attempt_id, "answered", 36, 200},
        .cdr = std::move(cdr),
        .callback = store::ResultCallback{"https://crm.example/result", speech(result_payload_bytes, call.call_id)}};
  }

  fs::path data_dir_;
  size_t calls_;
  int expired_days_;
  sqlite3* database_ = nullptr;
};

/// The real disk, but it tells the outbox's appends from its compactions and syncs nothing.
class CountingDisk final : public store::Disk {
 public:
  uint64_t appended = 0;
  uint64_t compacted = 0;
  size_t compactions = 0;

  Result<> rename(const fs::path& from, const fs::path& to) override {
    ++compactions;
    return Disk::rename(from, to);
  }

  Result<> write(int file, std::string_view bytes) override {
    std::error_code failed;
    const fs::path path = fs::read_symlink(fmt::format("/proc/self/fd/{}", file), failed);
    (path.native().ends_with(".tmp") ? compacted : appended) += bytes.size();
    return Disk::write(file, bytes);
  }
  Result<> sync(int /*file*/) override { return {}; }
  Result<> sync_data(int /*file*/) override { return {}; }
};

/// Days of further calls at the history's own rate, each with a callback, a fifth of which fail at first and a few of
/// which are given up. The writer is told the time of each call, by the steady clock and by the wall clock alike, so
/// that the simulated days expire the history's entries one day after another and the compactions come when they
/// would on a daemon that runs through these days.
void load_outbox(const fs::path& directory, size_t calls, int load_days, HistoryFigures& figures) {
  figures.load_days = load_days;
  figures.callbacks_a_day = std::max<size_t>(calls / history_days, 1);
  const size_t callbacks = figures.callbacks_a_day * static_cast<size_t>(load_days);
  // Months of nanoseconds times thousands of calls would overflow.
  const Duration between_calls = Duration(24h * load_days) / static_cast<int64_t>(callbacks);
  const auto disk = std::make_shared<CountingDisk>();
  const uint64_t length_at_start = fs::file_size(directory / "active.journal");
  const Instant start = Instant::clock::now();
  Duration elapsed{};
  figures.writer_resident_before = resident_bytes(getpid());
  auto writer = store::CallbackWriter::open(directory, history_retention_days, disk, start,
                                            [&elapsed] { return store::timestamp_after(elapsed); });
  require(writer.has_value(), "cannot open the callback journal");
  require(disk->compactions == 0, "the start rewrote the callback journal");
  figures.writer_resident_open = resident_bytes(getpid());
  const uint64_t live_at_start = writer->state().live_bytes();
  const std::string payload = speech(result_payload_bytes, "load");
  uint64_t appended_at_last_compaction = 0;
  uint64_t written_at_last_compaction = 0;
  const auto maintain = [&](Instant now) {
    const size_t finished = writer->state().finished().size();
    const size_t compactions = disk->compactions;
    writer->maintain(now);
    if (disk->compactions != compactions) {
      figures.cycle_appended = disk->appended - appended_at_last_compaction;
      figures.cycle_written = disk->compacted - written_at_last_compaction;
      appended_at_last_compaction = disk->appended;
      written_at_last_compaction = disk->compacted;
      figures.writer_resident_after_compaction =
          std::max(figures.writer_resident_after_compaction, resident_bytes(getpid()));
    } else if (writer->state().finished().size() + 1 < finished) {
      figures.writer_resident_after_day = std::max(figures.writer_resident_after_day, resident_bytes(getpid()));
    }
  };
  for (size_t index = 0; index < callbacks; ++index) {
    elapsed = between_calls * static_cast<int64_t>(index + 1);
    const std::string call_id = fmt::format("load-{}", index);
    const std::string at = store::timestamp_after(elapsed);
    require(writer->record(store::EnqueueEvent{call_id, "https://crm.example/result", payload, at}).has_value(),
            "cannot enqueue");
    const int64_t failures = index % 5 == 0 ? 1 + static_cast<int64_t>(index % 3) : 0;
    for (int64_t attempt = 1; attempt <= failures; ++attempt) {
      require(writer->record(store::RetryEvent{call_id, attempt, at, "http 503"}).has_value(), "cannot retry");
    }
    const bool dead = index % 97 == 0;
    require(writer
                ->record(dead ? store::CallbackEvent{store::DeadEvent{call_id, 10, "timeout"}}
                              : store::CallbackEvent{store::DeliveredEvent{call_id}})
                .has_value(),
            "cannot finish");
    maintain(start + elapsed);
  }
  // The daily check of the last day falls one call after it ends.
  elapsed = between_calls * static_cast<int64_t>(callbacks + 1);
  maintain(start + elapsed);
  figures.appended = disk->appended;
  figures.written_by_compaction = disk->compacted;
  figures.compactions = disk->compactions;
  figures.live_at_start = live_at_start;
  figures.superseded_at_start = length_at_start - live_at_start;
}

/// Purges the calls of the oldest day of the history, as the daily purge does when they reach the retention.
void purge_one_day(const fs::path& data_dir, size_t calls, HistoryFigures& figures) {
  runtime::Runtime runtime(1);
  const auto purge = [](fs::path path, std::string cutoff) -> Task<Result<std::pair<Duration, uint64_t>>> {
    auto db = co_await store::Db::open(path);
    if (!db) co_return fail(base::Error(db.error().to_string()));
    const Instant start = Instant::clock::now();
    auto purged = co_await db->purge_retention(cutoff);
    if (!purged) co_return fail(base::Error(purged.error().to_string()));
    co_return std::pair(std::chrono::duration_cast<Duration>(Instant::clock::now() - start), purged->calls_deleted);
  };
  const std::string cutoff = store::timestamp_before(24h * (history_days - 1));
  auto task = runtime::spawn_on(*runtime.loops().front(), purge(data_dir / "kelvaron.db", cutoff));
  auto outcome = runtime::wait_blocking_for(10min, task.join());
  require(outcome && *outcome && **outcome, "the purge failed");
  std::tie(figures.day_purge, figures.day_purge_calls) = ***outcome;
  require(figures.day_purge_calls >= calls / history_days / 2, "the purge found no day to delete");
}

}  // namespace

HistoryFigures measure_history(size_t calls, int expired_days, int load_days) {
  HistoryFigures figures{.calls = calls};
  Instant start = Instant::clock::now();
  test::Daemon daemon;
  figures.empty_start_to_ready = std::chrono::duration_cast<Duration>(Instant::clock::now() - start);
  figures.empty_resident = resident_bytes(daemon.process().pid());
  daemon.stop();

  HistoryWriter history(daemon.data_dir(), calls, expired_days);
  history.write();
  figures.expired_calls = history.expired_calls();
  figures.bytes_on_disk = bytes_below(daemon.data_dir());
  start = Instant::clock::now();
  daemon.start();
  figures.start_to_ready = std::chrono::duration_cast<Duration>(Instant::clock::now() - start);
  figures.resident = resident_bytes(daemon.process().pid());
  daemon.stop();

  load_outbox(daemon.data_dir() / "callbacks", calls, load_days, figures);
  purge_one_day(daemon.data_dir(), calls, figures);
  return figures;
}

}  // namespace kelvaron::bench
