// Months of finished callbacks: what replay and compaction make of them, compared with files that an earlier build of
// the outbox produced from the same journal, and what of them stays in memory.

#include <gmock/gmock.h>

#include "store/faulty_disk.h"
#include "store/outbox/callback_writer.h"
#include "store/timestamp.h"
#include "support/temp_dir.h"

namespace kelvaron::store {
namespace {

constexpr Instant t0{1h};

std::string line(std::string_view event) {
  return fmt::format(R"({{"version":1,"event":{}}})", event) + "\n";
}

std::string enqueue(std::string_view call_id, std::string_view created_at, std::string_view payload = "{}") {
  return line(fmt::format(R"({{"Enqueue":{{"call_id":"{}","url":"http://r/{}","payload":{},"created_at":"{}"}}}})",
                          call_id, call_id, base::write_json(std::string(payload)), created_at));
}

/// Every way in which an entry's lines can add up, with finished entries far older than any retention and pending ones
/// beside them.
std::string history() {
  constexpr std::string_view old = "2001-01-01T00:00:00";
  constexpr std::string_view recent = "2999-01-01T00:00:00";
  std::string lines;
  lines += line(R"({"Delivered":{"call_id":"ghost"}})");
  lines += line(R"({"Retry":{"call_id":"ghost","attempts":4,"next_retry_at":"x","error":"e"}})");
  lines += enqueue("ghost", recent);
  lines += enqueue("pending", recent, "é€ \"quoted\"\n");
  lines += enqueue("retried", recent);
  lines += line(R"({"Retry":{"call_id":"retried","attempts":5,"next_retry_at":"2999-01-02T00:00:00","error":"a"}})");
  lines += line(R"({"Retry":{"call_id":"retried","attempts":3,"next_retry_at":"2999-01-03T00:00:00","error":""}})");
  lines += enqueue("twice", recent, "first");
  lines += enqueue("twice", old, "second");
  for (const std::string_view age : {old, recent}) {
    const std::string suffix = age == old ? "-old" : "";
    const std::string dead = "dead" + suffix;
    const std::string delivered = "delivered" + suffix;
    lines += enqueue(dead, age);
    lines += line(
        fmt::format(R"({{"Retry":{{"call_id":"{}","attempts":9,"next_retry_at":"y","error":"http 500"}}}})", dead));
    lines += line(fmt::format(R"({{"Dead":{{"call_id":"{}","attempts":10,"error":"timeout"}}}})", dead));
    lines += enqueue(delivered, age);
    lines += line(
        fmt::format(R"({{"Retry":{{"call_id":"{}","attempts":1,"next_retry_at":"z","error":"connect"}}}})", delivered));
    lines += line(fmt::format(R"({{"Delivered":{{"call_id":"{}"}}}})", delivered));
  }
  lines += enqueue("revived", recent);
  lines += line(R"({"Dead":{"call_id":"revived","attempts":10,"error":"x"}})");
  lines += line(R"({"Delivered":{"call_id":"revived"}})");
  lines += line(R"({"Retry":{"call_id":"revived","attempts":11,"next_retry_at":"w","error":"late"}})");
  lines += R"(  {"event":{"Enqueue":{"created_at":"2999-01-01T00:00:00","payload":"p","url":"u","call_id":"odd",)"
           R"("extra":1}},"version":7}  )"
           "\n\n";
  // A finished entry keeps its Enqueue line as it was written, whatever the order of its keys.
  lines += R"({"event":{"Enqueue":{"payload":"q","created_at":"2999-01-01T00:00:00","call_id":"odd-done","url":"v"}},)"
           R"("version":1})"
           "\n";
  lines += line(R"({"Delivered":{"call_id":"odd-done"}})");
  lines += enqueue("pending-old", old);
  return lines;
}

std::string describe(const CallbackStates& entries) {
  std::map<std::string, const CallbackState*> sorted;
  for (const auto& [call_id, entry] : entries) sorted.emplace(call_id, &entry);
  std::string text;
  for (const auto& [call_id, entry] : sorted) {
    text += fmt::format("{} {} {} {} {} {} {} {}\n", call_id, base::write_json(entry->url),
                        base::write_json(entry->payload), entry->created_at, entry->next_retry_at,
                        entry->last_error ? base::write_json(*entry->last_error) : "-", entry->attempts,
                        static_cast<int>(entry->status));
  }
  return text;
}

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto part : std::views::split(text, '\n')) lines.emplace_back(part.begin(), part.end());
  std::ranges::sort(lines);
  std::string joined;
  for (const std::string& each : lines) {
    if (!each.empty()) joined += each + "\n";
  }
  return joined;
}

std::string expected(std::string_view name) {
  return base::read_file(std::filesystem::path(KELVARON_SOURCE_DIR) / "tests/store/data" / name).value();
}

/// Stops working for good at its n-th write, sync or rename, as a machine does that loses its power: a write that
/// stops half-way leaves half its bytes.
class CrashingDisk final : public Disk {
 public:
  std::optional<size_t> operations_left;

  Result<> write(int file, std::string_view bytes) override {
    if (!crashes()) return Disk::write(file, bytes);
    std::ignore = Disk::write(file, bytes.substr(0, bytes.size() / 2));
    return down();
  }
  Result<> sync(int file) override { return crashes() ? down() : Disk::sync(file); }
  Result<> sync_data(int file) override { return crashes() ? down() : Disk::sync_data(file); }
  Result<> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return crashes() ? down() : Disk::rename(from, to);
  }

 private:
  bool crashes() {
    if (!operations_left) return false;
    if (*operations_left == 0) return true;
    --*operations_left;
    return false;
  }
  static Result<> down() { return fail(base::os_error(EIO)); }
};

EnqueueEvent enqueued(std::string call_id, std::string created_at = "2999-01-01T00:00:00") {
  return {std::move(call_id), "http://x", std::string(3000, 'p'), std::move(created_at)};
}

class OutboxHistory : public testing::Test {
 protected:
  CallbackWriter open(uint64_t retention_days = 0) {
    return CallbackWriter::open(root_.path(), retention_days, disk_, t0).value();
  }

  test::TempDir root_;
  std::filesystem::path path_ = root_.path() / "active.journal";
  std::shared_ptr<FaultyDisk> disk_ = std::make_shared<FaultyDisk>();
};

TEST_F(OutboxHistory, ReplayAndCompactionGiveWhatTheyAlwaysGave) {
  for (const uint64_t retention_days : {0, 30}) {
    SCOPED_TRACE(retention_days);
    root_.write(path_, history());
    {
      CallbackWriter writer = open(retention_days);
      // What the rule weighs the superseded part against is what the compacted file holds, to the byte.
      EXPECT_EQ(writer.state().live_bytes(), std::filesystem::file_size(path_));
      // The finished entries that the compaction at the start leaves out of the file are gone from memory too.
      std::string replayed = expected("outbox_replayed.txt");
      if (retention_days != 0) {
        for (const std::string_view dropped : {"dead-old ", "delivered-old "}) {
          const size_t start = replayed.find(fmt::format("\n{}", dropped));
          replayed.erase(start + 1, replayed.find('\n', start + 1) - start);
        }
      }
      EXPECT_EQ(describe(writer.snapshot().value()), replayed);
      writer.maintain(t0 + 24h);
    }
    const std::string suffix = retention_days == 0 ? "kept" : "retained";
    EXPECT_EQ(sorted_lines(contents(path_)), expected(fmt::format("outbox_compacted_{}.txt", suffix)));
    EXPECT_EQ(describe(open(0).snapshot().value()), expected(fmt::format("outbox_compacted_{}_replayed.txt", suffix)));
  }
}

// Replay gives either the state before the compaction or the one after it, whatever step the crash interrupted.
TEST_F(OutboxHistory, ACrashAtAnyPointOfACompactionLosesNothing) {
  const std::string before = expected("outbox_replayed.txt");
  const std::string after = expected("outbox_compacted_kept_replayed.txt");
  const auto crashing = std::make_shared<CrashingDisk>();
  const auto open_crashing = [&] { return CallbackWriter::open(root_.path(), 0, crashing, t0); };
  for (size_t operations = 0;; ++operations) {
    SCOPED_TRACE(operations);
    root_.write(path_, history());
    crashing->operations_left = operations;
    const bool completed = open_crashing().has_value() && crashing->operations_left > 0u;
    crashing->operations_left.reset();
    EXPECT_THAT(describe(open(0).snapshot().value()), testing::AnyOf(before, after));
    if (completed) {
      EXPECT_EQ(sorted_lines(contents(path_)), expected("outbox_compacted_kept.txt")) << "the last try compacted";
      break;
    }
  }

  // The same in a writer that goes on after the failure, and whose later lines must land as well. These entries
  // replay from a compacted file as they are in memory.
  for (size_t operations = 0;; ++operations) {
    SCOPED_TRACE(operations);
    std::filesystem::remove(path_);
    CallbackWriter writer = open_crashing().value();
    for (const CallbackEvent& event :
         std::vector<CallbackEvent>{enqueued("a"), DeliveredEvent{"a"}, enqueued("b"), RetryEvent{"b", 1, "n", "e"},
                                    enqueued("c"), DeadEvent{"c", 10, "e"}}) {
      ASSERT_TRUE(writer.record(event));
    }
    // Lines that supersede enough for the rule to ask for a compaction.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(writer.record(enqueued("a")));
    const CallbackStates states = writer.snapshot().value();
    crashing->operations_left = operations;
    writer.maintain(t0);
    const bool completed = crashing->operations_left > 0u;
    crashing->operations_left.reset();
    EXPECT_EQ(open(0).snapshot().value(), states);
    EXPECT_EQ(writer.snapshot().value(), states);
    ASSERT_TRUE(writer.record(enqueued("d")));
    ASSERT_TRUE(writer.record(DeliveredEvent{"d"}));
    writer.maintain(t0 + 48h);
    EXPECT_EQ(open(0).snapshot().value(), writer.snapshot().value());
    if (completed) {
      EXPECT_EQ(std::ranges::count(contents(path_), '\n'), 8) << "the last try compacted";
      break;
    }
  }
}

TEST_F(OutboxHistory, WhatCompactionLeavesOutLeavesMemoryToo) {
  CallbackWriter writer = open(30);
  ASSERT_TRUE(writer.record(enqueued("old", "2001-01-01T00:00:00")));
  ASSERT_TRUE(writer.record(DeliveredEvent{"old"}));
  ASSERT_TRUE(writer.record(enqueued("new")));
  ASSERT_TRUE(writer.record(DeliveredEvent{"new"}));
  writer.maintain(t0 + 24h);
  EXPECT_FALSE(writer.state().contains("old"));
  EXPECT_EQ(writer.state().size(), 1);
  // As after a restart, the call may have a callback again.
  ASSERT_TRUE(writer.record(enqueued("old")));
  EXPECT_EQ(writer.state().pending_count(), 1);
  EXPECT_EQ(writer.snapshot().value(), open(30).snapshot().value());
}

// Memory holds a finished entry's URL and payload no more: when its line is not there to read, asking for the entry
// fails rather than give it without them, which start-up reconciliation would take for a callback with no result.
TEST_F(OutboxHistory, AnEntryWhoseLineCannotBeReadIsAFailureNotAnEmptyPayload) {
  CallbackWriter writer = open();
  ASSERT_TRUE(writer.record(enqueued("pending")));
  ASSERT_TRUE(writer.record(enqueued("finished")));
  ASSERT_TRUE(writer.record(DeliveredEvent{"finished"}));
  const std::string lines = contents(path_);
  root_.write(path_, std::string(lines.size(), ' '));  // Replaced behind the writer's back.
  EXPECT_FALSE(writer.entries_of({"finished"}).has_value());
  EXPECT_FALSE(writer.snapshot().has_value());
  EXPECT_EQ(writer.entries_of({"pending", "unknown"}).value().size(), 1);
  root_.write(path_, lines);
  EXPECT_EQ(writer.entries_of({"finished"}).value().at("finished").payload, std::string(3000, 'p'));
}

// Finished entries leave memory once a day as they pass the retention; their lines count as superseded and stay in
// the file until the rule asks for a compaction. A replay in between, as after a crash, gives what memory holds.
TEST_F(OutboxHistory, ExpiredEntriesLeaveMemoryDailyAndTheFileWhenEnoughIsSuperseded) {
  constexpr std::string_view long_ago = "2001-01-01T00:00:00";
  const auto finish = [](CallbackWriter& writer, const std::string& call_id, std::string_view created_at) {
    ASSERT_TRUE(writer.record(enqueued(call_id, std::string(created_at))));
    ASSERT_TRUE(writer.record(DeliveredEvent{call_id}));
  };
  CallbackWriter writer = open(30);
  for (int i = 0; i < 40; ++i) finish(writer, fmt::format("kept-{}", i), now_timestamp());
  for (int i = 0; i < 30; ++i) finish(writer, fmt::format("old-{}", i), long_ago);
  writer.maintain(t0 + 23h);
  EXPECT_EQ(writer.state().size(), 70) << "the retention is looked at once a day";
  const uint64_t length = std::filesystem::file_size(path_);
  writer.maintain(t0 + 24h);
  EXPECT_EQ(writer.state().size(), 40);
  EXPECT_EQ(std::filesystem::file_size(path_), length) << "less is superseded than is live";
  EXPECT_EQ(open(30).snapshot().value(), writer.snapshot().value());

  // A call forgotten at the retention may be enqueued again, and its lines then follow the old ones in the file.
  ASSERT_TRUE(writer.record(enqueued("old-0", now_timestamp())));
  ASSERT_TRUE(writer.record(RetryEvent{"old-0", 1, "n", "e"}));
  EXPECT_EQ(writer.state().pending_count(), 1);
  EXPECT_EQ(open(30).snapshot().value(), writer.snapshot().value());

  for (int i = 30; i < 45; ++i) finish(writer, fmt::format("old-{}", i), long_ago);
  writer.maintain(t0 + 47h);
  EXPECT_GT(std::filesystem::file_size(path_), length);
  writer.maintain(t0 + 48h);
  EXPECT_EQ(writer.state().size(), 41);
  const std::string compacted = contents(path_);
  EXPECT_EQ(std::ranges::count(compacted, '\n'), 2 * 41);
  EXPECT_FALSE(compacted.contains(long_ago));
  EXPECT_EQ(open(30).snapshot().value(), writer.snapshot().value());
}

// However much of a large file is superseded, its rewrite waits for the writer's first step, and for as long as it is
// held: a start never waits for it.
TEST_F(OutboxHistory, TheStartLeavesALargeCompactionToTheRunningWriter) {
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += journal_line(enqueued("again"));
  root_.write(path_, lines);
  CallbackWriter writer = open();
  EXPECT_EQ(contents(path_), lines);
  writer.hold_compaction();
  ASSERT_TRUE(writer.record(DeliveredEvent{"again"}));
  writer.maintain(t0 + 24h);
  EXPECT_EQ(std::ranges::count(contents(path_), '\n'), 61);
  writer.allow_compaction();
  writer.maintain(t0 + 24h);
  EXPECT_EQ(std::ranges::count(contents(path_), '\n'), 2);
  EXPECT_EQ(open().snapshot().value(), writer.snapshot().value());
}

TEST_F(OutboxHistory, CompactionWaitsUntilAsMuchIsSupersededAsIsLive) {
  CallbackWriter writer = open();
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(writer.record(enqueued(fmt::to_string(i))));
    ASSERT_TRUE(writer.record(DeliveredEvent{fmt::to_string(i)}));
  }
  writer.maintain(t0);
  EXPECT_EQ(std::ranges::count(contents(path_), '\n'), 6000) << "nothing was superseded";

  // Each retry supersedes the one before. The file is rewritten once they take as much room as the live lines.
  const uint64_t live = std::filesystem::file_size(path_);
  std::vector<uint64_t> lengths;
  for (int attempt = 1; attempt < 200000 && lengths.size() < 2; ++attempt) {
    ASSERT_TRUE(writer.record(RetryEvent{"0", attempt, "n", "e"}));
    ASSERT_TRUE(writer.record(enqueued("0")));
    const uint64_t before = std::filesystem::file_size(path_);
    writer.maintain(t0);
    if (std::filesystem::file_size(path_) < before) lengths.push_back(before);
  }
  ASSERT_EQ(lengths.size(), 2);
  const uint64_t step = journal_line(enqueued("0")).size() + 200;
  for (const uint64_t length : lengths) {
    EXPECT_GE(length, 2 * live - step);
    EXPECT_LE(length, 2 * live + step);
  }
}

}  // namespace
}  // namespace kelvaron::store
