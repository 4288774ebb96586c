// Months of finished callbacks: what replay and compaction make of them, compared with files that an earlier build of
// the outbox produced from the same journal, and what they cost in memory.

#include <gmock/gmock.h>

#include "store/faulty_disk.h"
#include "store/outbox/callback_writer.h"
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
    lines += line(fmt::format(R"({{"Retry":{{"call_id":"{}","attempts":9,"next_retry_at":"y","error":"http 500"}}}})",
                              dead));
    lines += line(fmt::format(R"({{"Dead":{{"call_id":"{}","attempts":10,"error":"timeout"}}}})", dead));
    lines += enqueue(delivered, age);
    lines += line(fmt::format(R"({{"Retry":{{"call_id":"{}","attempts":1,"next_retry_at":"z","error":"connect"}}}})",
                              delivered));
    lines += line(fmt::format(R"({{"Delivered":{{"call_id":"{}"}}}})", delivered));
  }
  lines += enqueue("revived", recent);
  lines += line(R"({"Dead":{"call_id":"revived","attempts":10,"error":"x"}})");
  lines += line(R"({"Delivered":{"call_id":"revived"}})");
  lines += line(R"({"Retry":{"call_id":"revived","attempts":11,"next_retry_at":"w","error":"late"}})");
  lines += R"(  {"event":{"Enqueue":{"created_at":"2999-01-01T00:00:00","payload":"p","url":"u","call_id":"odd",)"
           R"("extra":1}},"version":7}  )"
           "\n\n";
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

class OutboxHistory : public testing::Test {
 protected:
  CallbackWriter open(uint64_t retention_days) {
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
      EXPECT_EQ(describe(writer.snapshot()), expected("outbox_replayed.txt"));
      writer.maintain(t0 + 24h);
    }
    const std::string suffix = retention_days == 0 ? "kept" : "retained";
    EXPECT_EQ(sorted_lines(contents(path_)), expected(fmt::format("outbox_compacted_{}.txt", suffix)));
    EXPECT_EQ(describe(open(0).snapshot()), expected(fmt::format("outbox_compacted_{}_replayed.txt", suffix)));
  }
}

}  // namespace
}  // namespace kelvaron::store
