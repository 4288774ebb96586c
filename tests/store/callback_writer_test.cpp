#include "store/outbox/callback_writer.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

#include "store/faulty_disk.h"
#include "store/outbox/callback_journal.h"
#include "store/timestamp.h"
#include "support/log_capture.h"
#include "support/runtime_test.h"
#include "support/temp_dir.h"

namespace kelvaron::store {
namespace {

using testing::ElementsAre;

constexpr Instant t0{1h};

EnqueueEvent enqueued(std::string call_id, std::string created_at = "2000") {
  return {std::move(call_id), "http://x", "é€", std::move(created_at)};
}

std::vector<std::string> due(const CallbackWriter& writer, const std::string& now = "9999", size_t limit = 64) {
  std::vector<std::string> ids;
  for (const CallbackState& entry : writer.state().due(now, limit)) ids.push_back(entry.call_id);
  return ids;
}

class Outbox : public testing::Test {
 protected:
  CallbackWriter open(uint64_t retention_days = 0) {
    return CallbackWriter::open(root_.path(), retention_days, disk_, t0).value();
  }
  size_t lines() const { return std::ranges::count(contents(path_), '\n'); }

  test::LogCapture log_;
  test::TempDir root_;
  std::filesystem::path path_ = root_.path() / "active.journal";
  std::shared_ptr<FaultyDisk> disk_ = std::make_shared<FaultyDisk>();
};

TEST_F(Outbox, LinesKeepTheirPublishedForm) {
  CallbackWriter writer = open();
  for (const CallbackEvent& event :
       std::vector<CallbackEvent>{DeliveredEvent{"unknown"}, enqueued("a"), RetryEvent{"a", 1, "n", "e"},
                                  DeadEvent{"a", 2, "e"}, DeliveredEvent{"a"}}) {
    ASSERT_TRUE(writer.record(event));
  }
  EXPECT_EQ(contents(path_),
            R"({"version":1,"event":{"Enqueue":{"call_id":"a","url":"http://x","payload":"é€","created_at":"2000"}}}
{"version":1,"event":{"Retry":{"call_id":"a","attempts":1,"next_retry_at":"n","error":"e"}}}
{"version":1,"event":{"Dead":{"call_id":"a","attempts":2,"error":"e"}}}
{"version":1,"event":{"Delivered":{"call_id":"a"}}}
)");
  EXPECT_EQ(mode_of(path_), 0600);
}

TEST_F(Outbox, DueEntriesAreThePendingOnesOldestFirst) {
  CallbackWriter writer = CallbackWriter::open(std::nullopt, 0, disk_, t0).value();
  for (const CallbackEvent& event :
       std::vector<CallbackEvent>{enqueued("a", "3"), enqueued("b", "2"), enqueued("c", "1"), enqueued("d", "0"),
                                  DeliveredEvent{"d"}, enqueued("d", "0"), RetryEvent{"c", 1, "5", ""}}) {
    ASSERT_TRUE(writer.record(event));
  }
  EXPECT_THAT(due(writer, "4"), ElementsAre("b", "a"));
  EXPECT_THAT(due(writer, "5", 2), ElementsAre("c", "b"));
  EXPECT_EQ(writer.state().pending_count(), 3);
}

TEST_F(Outbox, CompactionForgetsOnlyOldFinishedEntries) {
  CallbackWriter writer = open();
  for (const CallbackEvent& event : std::vector<CallbackEvent>{
           enqueued("retried"), RetryEvent{"retried", 1, "a", "x"}, RetryEvent{"retried", 2, "b", "y"},
           enqueued("dead", timestamp_days_ago(29)), DeadEvent{"dead", 10, "z"},
           enqueued("delivered", timestamp_days_ago(29)), DeliveredEvent{"delivered"},
           enqueued("old", timestamp_days_ago(31)), DeliveredEvent{"old"}}) {
    ASSERT_TRUE(writer.record(event));
  }
  CallbackStates expected = writer.snapshot().value();
  open(UINT64_MAX);
  EXPECT_EQ(lines(), 8);
  // What the compaction leaves out of the file leaves memory at once.
  expected.erase("old");
  EXPECT_EQ(open(30).snapshot().value(), expected);
  EXPECT_EQ(lines(), 6);
  EXPECT_EQ(open(30).snapshot().value(), expected);
}

TEST_F(Outbox, CutAtAnyByteItKeepsEarlierRecordsAndTakesNewOnes) {
  const std::string last = journal_line(enqueued("b"));
  for (const bool torn_before_start : {true, false}) {
    for (size_t length = 0; length <= last.size(); ++length) {
      SCOPED_TRACE(length);
      const auto tear = [&] { root_.write(path_, journal_line(enqueued("a")) + last.substr(0, length)); };
      tear();
      CallbackWriter writer = open();
      if (!torn_before_start) tear();
      ASSERT_TRUE(writer.record(enqueued("c")));
      using Ids = std::vector<std::string>;
      ASSERT_EQ(due(open()), (length >= last.size() - 1 ? Ids{"a", "b", "c"} : Ids{"a", "c"}));
    }
  }
}

TEST_F(Outbox, RefusedChangeLeavesNoTraceInMemoryOrOnDisk) {
  for (const AppendFault& fault : append_faults) {
    std::filesystem::remove(path_);
    CallbackWriter writer = open();
    ASSERT_TRUE(writer.record(enqueued("a")));
    fault.inject(*disk_);
    EXPECT_FALSE(writer.record(DeliveredEvent{"a"}));
    EXPECT_FALSE(writer.record(enqueued("b")));
    disk_->heal();
    ASSERT_TRUE(writer.record(enqueued("c")));
    EXPECT_THAT(due(writer), ElementsAre("a", "c"));
    EXPECT_THAT(due(open()), ElementsAre("a", "c"));
  }
}

TEST_F(Outbox, UnawaitedEnqueueIsTriedUntilItIsWritten) {
  CallbackWriter writer = open();
  disk_->fail_write = true;
  writer.enqueue(enqueued("a"), t0);
  writer.on_timeout(t0 + 1s);
  EXPECT_EQ(writer.deadline(t0 + 1s), t0 + 2s);
  EXPECT_THAT(due(writer), ElementsAre());
  disk_->heal();
  writer.on_timeout(t0 + 2s);
  EXPECT_THAT(due(writer), ElementsAre("a"));

  disk_->fail_write = true;
  writer.enqueue(enqueued("b"), t0);
  EXPECT_FALSE(writer.try_finish(t0));
  AppendFault{.sync = true}.inject(*disk_);
  EXPECT_FALSE(writer.try_finish(t0));
  // Both are written now, and neither is synced: a stop that gives up here still counts them.
  EXPECT_EQ(writer.unwritten(), 2);
  EXPECT_EQ(writer.give_up(), 2);
  EXPECT_TRUE(log_.contains("the CDR journal and the database records=2"));
  disk_->heal();
  EXPECT_TRUE(writer.try_finish(t0));
  EXPECT_THAT(due(open()), ElementsAre("a", "b"));
}

TEST_F(Outbox, SyncsInGroupsAndBacksOffAfterAFailure) {
  CallbackWriter writer = open();
  ASSERT_TRUE(writer.record(enqueued("a")));
  const auto syncs_for = [&](int enqueues, Instant now) {
    disk_->syncs = 0;
    for (int i = 0; i < enqueues; ++i) writer.enqueue(enqueued("a"), now);
    writer.maintain(now);
    return disk_->syncs.load();
  };
  EXPECT_EQ(syncs_for(63, t0), 0);
  EXPECT_EQ(syncs_for(1, t0), 1);
  EXPECT_EQ(syncs_for(1, t0), 0);
  EXPECT_EQ(writer.deadline(t0), t0 + 100ms);
  disk_->fail_sync = true;
  EXPECT_EQ(syncs_for(0, t0 + 100ms), 1);
  EXPECT_EQ(syncs_for(64, t0 + 1s), 0);
  EXPECT_EQ(syncs_for(0, t0 + 1100ms), 1);
}

TEST_F(Outbox, FailedCompactionLosesNothingAndIsTriedAgain) {
  for (const auto fault : {&FaultyDisk::fail_write, &FaultyDisk::fail_sync, &FaultyDisk::fail_rename}) {
    std::filesystem::remove(path_);
    CallbackWriter writer = open();
    for (int i = 0; i < 2000; ++i) writer.enqueue(enqueued("a"), t0);
    (*disk_).*fault = true;
    writer.maintain(t0);
    disk_->heal();
    EXPECT_FALSE(std::filesystem::exists(path_.native() + ".tmp"));
    ASSERT_TRUE(writer.record(enqueued("b")));
    EXPECT_EQ(lines(), 2001);
    // Not at each step, when each try costs a rewrite of the file, and twice as late after a second failure.
    writer.maintain(t0 + 59min);
    EXPECT_EQ(lines(), 2001);
    (*disk_).*fault = true;
    writer.maintain(t0 + 1h);
    disk_->heal();
    EXPECT_EQ(lines(), 2001);
    writer.maintain(t0 + 2h + 59min);
    EXPECT_EQ(lines(), 2001);
    writer.maintain(t0 + 3h);
    EXPECT_EQ(lines(), 2);

    // A day on, a line superseded is no reason for a rewrite of its own.
    ASSERT_TRUE(writer.record(enqueued("c")));
    ASSERT_TRUE(writer.record(enqueued("c")));
    writer.maintain(t0 + 24h);
    EXPECT_EQ(lines(), 4);
    EXPECT_THAT(due(open()), ElementsAre("a", "b", "c"));

    // A success starts the waits afresh.
    for (int i = 0; i < 2000; ++i) writer.enqueue(enqueued("a"), t0 + 24h);
    (*disk_).*fault = true;
    writer.maintain(t0 + 24h);
    disk_->heal();
    writer.maintain(t0 + 25h);
    EXPECT_EQ(lines(), 3);
  }
}

/// The real disk, whose writes wait while the gate is shut.
class GatedDisk final : public Disk {
 public:
  Result<> write(int file, std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
    return Disk::write(file, bytes);
  }
  Result<> sync(int /*file*/) override { return {}; }
  Result<> sync_data(int /*file*/) override { return {}; }

  void open() {
    const std::scoped_lock lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class OutboxThread : public test::RuntimeTest {
 protected:
  test::TempDir root_;
};

// The end of a start lets the writer compact even when its queue is full at that moment.
TEST_F(OutboxThread, CompactionIsAllowedWhateverTheQueueHolds) {
  const std::filesystem::path path = root_.path() / "active.journal";
  std::string history;
  for (int i = 0; i < 2000; ++i)
    history += journal_line(EnqueueEvent{"again", "http://x", std::string(100, 'p'), "2000"});
  root_.write(path, history);
  const auto disk = std::make_shared<GatedDisk>();
  const CallbackJournal journal = run(CallbackJournal::open(root_.path(), 0, disk)).value();
  size_t sent = 0;
  while (journal.enqueue("new", "http://x", "{}") && sent < 100'000) ++sent;
  journal.allow_compaction();
  disk->open();
  ASSERT_LT(sent, 100'000U) << "the queue never filled";
  // Asked once the queue has room again, the writer answers after the steps before, and their compactions.
  std::optional<size_t> pending;
  ASSERT_TRUE(test::eventually([&] {
    auto counted = run(journal.pending_count());
    if (counted) pending = *counted;
    return counted.has_value();
  }));
  EXPECT_EQ(pending, 2U);
  ASSERT_TRUE(run(journal.shutdown(test::patience)));
  size_t old_lines = 0;
  for (const auto line : std::views::split(contents(path), '\n')) {
    old_lines += std::string_view(line).find(R"("again")") != std::string_view::npos ? 1 : 0;
  }
  EXPECT_EQ(old_lines, 1U);
}

}  // namespace
}  // namespace kelvaron::store
