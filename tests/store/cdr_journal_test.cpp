#include "core/call_stats.h"
#include "store/cdr/cdr_writer.h"
#include "store/cdr/day_files.h"
#include "store/cdr/finalization_journal.h"
#include "store/faulty_disk.h"
#include "store/outbox/callback_journal.h"
#include "store/timestamp.h"
#include "store/worker_thread.h"
#include "support/runtime_test.h"
#include "support/temp_dir.h"

namespace kelvaron::store {
namespace {

namespace fs = std::filesystem;

constexpr Instant t0{1h};

FinalizationEnvelope envelope(std::string call_id, std::string status = "completed") {
  return {.status = std::move(status), .cdr = {.call_id = std::move(call_id), .agent_id = "é€😀"}};
}

std::string line(std::string call_id, std::string status = "completed") {
  return base::write_json(envelope(std::move(call_id), std::move(status))) + '\n';
}

class CdrJournal : public test::RuntimeTest {
 protected:
  CdrWriter open(uint64_t retention_days = 0) { return CdrWriter::open(directory_, retention_days, disk_, t0).value(); }

  // Of all day files in order, since a test may run over midnight.
  std::string written() {
    auto paths = list_directory(directory_).value();
    std::ranges::sort(paths);
    std::string text;
    for (const fs::path& path : paths) text += path.extension() == ".journal" ? contents(path) : "";
    return text;
  }

  test::TempDir root_;
  fs::path directory_ = root_.path() / "cdr";
  std::shared_ptr<FaultyDisk> disk_ = std::make_shared<FaultyDisk>();
};

TEST_F(CdrJournal, WritesAFullBatchAtOnceAndTheRestInTime) {
  CdrWriter writer = open();
  std::string expected;
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(written(), "");
    writer.append(envelope(std::to_string(i)), t0);
    expected += line(std::to_string(i));
  }
  EXPECT_EQ(written(), expected);
  writer.append(envelope("late"), t0);
  EXPECT_EQ(writer.deadline(t0 + 30ms), t0 + 100ms);
  writer.on_timeout(t0 + 100ms);
  EXPECT_EQ(written(), expected + line("late"));
  EXPECT_EQ(mode_of(directory_), 0700);
  EXPECT_EQ(mode_of(list_directory(directory_).value().at(0)), 0600);
}

TEST_F(CdrJournal, CutAtAnyByteItKeepsEarlierRecordsAndTakesNewOnes) {
  const std::string last = line("b");
  for (size_t length = 0; length <= last.size(); ++length) {
    SCOPED_TRACE(length);
    fs::remove_all(directory_);
    fs::path path = root_.write(todays_journal_file("cdr"), line("a") + last.substr(0, length));
    ASSERT_TRUE(open().write_and_sync(envelope("c"), t0));
    const bool whole = length >= last.size() - 1;
    ASSERT_EQ(written(), line("a") + (whole ? last : "") + line("c"));
    ASSERT_EQ(contents(path.replace_extension("quarantine")), whole ? "" : last.substr(0, length));
  }
}

// A crash can leave zeros where an append never reached the disk. An append that the crash tore is at most one line,
// as long as the longest line read; zeros beyond that were whole records, and the start says they are lost.
TEST_F(CdrJournal, ZerosLongerThanAnyLineAreTakenForRecordsLostInACrash) {
  const std::string lines = line("a") + line("b");
  const size_t longest = line("a").size();
  const std::pair<size_t, std::string_view> cases[] = {
      {longest, "detected partial trailing line in finalization journal"},
      {longest + 1, "finalization journal ends in zero bytes, more than one line"},
      {3 * longest, "finalization journal ends in zero bytes, more than one line"}};
  for (const auto& [zeros, says] : cases) {
    SCOPED_TRACE(zeros);
    fs::remove_all(directory_);
    const size_t said = log_.count(says);
    fs::path path = root_.write(todays_journal_file("cdr"), lines + std::string(zeros, '\0'));
    ASSERT_TRUE(open().write_and_sync(envelope("c"), t0));
    EXPECT_EQ(log_.count(says), said + 1);
    EXPECT_EQ(written(), lines + line("c"));
    EXPECT_EQ(contents(path.replace_extension("quarantine")), std::string(zeros, '\0'));
  }
}

TEST_F(CdrJournal, TheIndexTakesEachCallsLatestRecordAndDamageInTheMiddleIsRefused) {
  Disk disk;
  EXPECT_TRUE(FinalizationIndex::build(disk, directory_).value().entries().empty());
  root_.write("cdr/2024-05-02.journal", line("a", "2") + " \n" + line("a", "3") + "{\"torn\n\n");
  root_.write("cdr/2024-05-01.journal", line("a", "1") + line(std::string(20000, 'b')));
  root_.write("cdr/x.journal/2024-05-03.journal", "x\nx\n");
  root_.write("cdr/2024-05-03.journal.bak", "x\nx\n");
  const auto index = FinalizationIndex::build(disk, directory_).value();
  EXPECT_EQ(index.entries().size(), 2);
  EXPECT_EQ(index.read(*index.find("a")).value().status, "3");

  const std::string damaged = "\n\xff\n" + line("c");
  const fs::path path = root_.write("cdr/2024-05-04.journal", damaged);
  EXPECT_THAT(run(FinalizationJournal::start(directory_, 0)).error().to_string(),
              testing::StartsWith("corrupt middle record in finalization journal: "));
  EXPECT_TRUE(log_.contains("line=2"));
  EXPECT_EQ(contents(path), damaged);
}

TEST_F(CdrJournal, FailedFlushLosesAndDoublesNothing) {
  for (const AppendFault& fault : append_faults) {
    fs::remove_all(directory_);
    CdrWriter writer = open();
    ASSERT_TRUE(writer.write_and_sync(envelope("a"), t0));
    const uint64_t errors = core::CallStats::global().journal_write_errors.get();
    const size_t cut_failures = log_.count("failed to truncate back");
    fault.inject(*disk_);
    writer.append(envelope("b"), t0);
    EXPECT_FALSE(writer.write_and_sync(envelope("c"), t0));
    EXPECT_EQ(log_.count("failed to truncate back") > cut_failures, fault.truncate);  // Not for the sync after it.
    EXPECT_EQ(writer.deadline(t0), t0 + 1s);
    writer.on_timeout(t0 + 1s);
    EXPECT_EQ(core::CallStats::global().journal_write_errors.get(), errors + 2);
    if (!fault.truncate) EXPECT_EQ(written(), line("a"));
    disk_->heal();
    EXPECT_TRUE(writer.write_and_sync(envelope("d"), t0 + 2s));
    EXPECT_EQ(written(), line("a") + line("b") + line("c") + line("d"));
  }
}

TEST_F(CdrJournal, AFullBatchThatFailsWaitsForTheRetryInsteadOfEachRecord) {
  CdrWriter writer = open();
  disk_->fail_write = true;
  const uint64_t errors = core::CallStats::global().journal_write_errors.get();
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    writer.append(envelope(std::to_string(i)), t0);
    expected += line(std::to_string(i));
  }
  EXPECT_EQ(core::CallStats::global().journal_write_errors.get(), errors + 1);
  EXPECT_EQ(written(), "");
  disk_->heal();
  writer.append(envelope("200"), t0 + 10ms);
  EXPECT_EQ(written(), "");
  EXPECT_EQ(writer.deadline(t0 + 10ms), t0 + 1s);
  writer.on_timeout(t0 + 1s);
  EXPECT_EQ(written(), expected + line("200"));
}

TEST_F(CdrJournal, TodaysRecordsDoNotWaitForYesterdaysFileToBeCutBack) {
  std::string today = "2024-05-01";
  CdrWriter writer = CdrWriter::open(directory_, 0, disk_, t0, [&](const fs::path& directory) {
                       return directory / (today + ".journal");
                     }).value();
  ASSERT_TRUE(writer.write_and_sync(envelope("a"), t0));
  disk_->fail_write = disk_->fail_truncate = true;
  EXPECT_FALSE(writer.write_and_sync(envelope("b"), t0));
  const fs::path yesterday = directory_ / (today + ".journal");
  EXPECT_NE(contents(yesterday), line("a"));

  today = "2024-05-02";
  disk_->fail_write = false;
  writer.on_timeout(t0 + 1s);
  EXPECT_EQ(contents(directory_ / "2024-05-02.journal"), line("b"));
  disk_->heal();
  ASSERT_TRUE(writer.write_and_sync(envelope("c"), t0 + 2s));
  EXPECT_EQ(contents(yesterday), line("a"));
  EXPECT_EQ(contents(directory_ / "2024-05-02.journal"), line("b") + line("c"));
}

TEST_F(CdrJournal, PurgeRemovesOnlyDayFilesPastTheRetention) {
  const auto day_file = [](uint64_t days) { return timestamp_days_ago(days).substr(0, 10) + ".journal"; };
  const std::string kept[] = {day_file(3), "1999-13-01.journal", "1999-01-01.quarantine", "0notes.journal"};
  for (const std::string& name : kept) root_.write("cdr/" + name, "");
  const fs::path expired = root_.write("cdr/" + day_file(4), "");
  open(0);
  open(UINT64_MAX);
  EXPECT_EQ(mode_of(expired), 0600);
  open(3);
  if (kept[0] != day_file(3)) GTEST_SKIP() << "midnight has passed";
  EXPECT_FALSE(fs::exists(expired));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(directory_ / name)) << name;
}

TEST_F(CdrJournal, ThreadWritesUnaskedAndWhenItsLastHandleGoes) {
  {
    const auto journal = run(FinalizationJournal::start(directory_, 0, disk_)).value();
    ASSERT_TRUE(journal.append(envelope("a")));
    ASSERT_TRUE(test::eventually([&] { return written() == line("a"); }));
    ASSERT_TRUE(journal.append(envelope("b")));
  }
  EXPECT_TRUE(test::eventually([&] { return written() == line("a") + line("b"); }));
}

// Both journals stop within their budget on a disk that refuses every write, and say what they leave.
TEST_F(CdrJournal, AShutdownThatTheDiskRefusesEndsInItsBudgetAndCountsWhatItLeaves) {
  const auto journal = run(FinalizationJournal::start(directory_, 0, disk_)).value();
  const auto outbox = run(CallbackJournal::open(root_.path() / "callbacks", 0, disk_)).value();
  disk_->fail_write = true;
  EXPECT_EQ(run(journal.write_and_sync(envelope("a"))).error(), CallError::storage(base::os_error_text(ENOSPC)));
  ASSERT_TRUE(journal.append(envelope("b")));
  ASSERT_TRUE(outbox.enqueue("a", "http://x", "{}"));

  EXPECT_EQ(run(journal.shutdown(200ms)).error().to_string(), "CDR shutdown flush timed out (2 records not written)");
  EXPECT_EQ(run(outbox.shutdown(200ms)).error().to_string(), "shutdown flush timed out (1 record not written)");
  EXPECT_TRUE(
      log_.contains("CDR finalization journal stopped with records not written; the next start rebuilds "
                    "them from the database"));
  EXPECT_TRUE(log_.contains("records=2"));
  EXPECT_TRUE(
      log_.contains("callback journal stopped with records not written; the next start enqueues those "
                    "callbacks again from the CDR journal and the database records=1"));
  // The writers have ended: nothing more is taken, and a healed disk gets nothing behind the shutdown's back.
  EXPECT_FALSE(journal.append(envelope("c")));
  EXPECT_FALSE(outbox.enqueue("b", "http://x", "{}"));
  disk_->heal();
  EXPECT_EQ(written(), "");
  EXPECT_EQ(WorkerThread::left_running(), 0);
}

// A writer stuck in the disk outlives the budget: it is left to itself, and says what it held.
TEST_F(CdrJournal, AWriterStuckInTheDiskIsLeftAndSaysWhatItHeld) {
  const auto journal = run(FinalizationJournal::start(directory_, 0, disk_)).value();
  disk_->hang_write = true;
  ASSERT_TRUE(journal.append(envelope("a")));
  ASSERT_TRUE(journal.append(envelope("b")));

  EXPECT_EQ(run(journal.shutdown(200ms)).error().to_string(), "shutdown timed out");
  EXPECT_TRUE(
      log_.contains("CDR finalization journal writer is stuck in the disk and was left running with records not yet "
                    "durable; the next start rebuilds those it did not write from the database, and records a call "
                    "still in progress there as failed with no talk time records=2"));
  EXPECT_EQ(WorkerThread::roles_left_running(), std::vector<std::string>{"the CDR journal's writer"});
  disk_->unhang();
  EXPECT_TRUE(test::eventually([&] { return written() == line("a") + line("b"); }));
}

}  // namespace
}  // namespace kelvaron::store
