#include <gmock/gmock.h>

#include "ai/tool_call_log.h"
#include "ai/transcript.h"
#include "core/call_stats.h"

namespace kelvaron::ai {
namespace {

using enum TranscriptRole;
using testing::EndsWith;

constexpr Instant start = Instant() + 1h;

uint64_t truncations() {
  return core::CallStats::global().conversation_truncations.get();
}

TEST(Transcript, JoinsFragmentsAsTheyWouldBeWritten) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Bon", "jour ", "Bon jour"},
      {"oui", " , bien", "oui, bien"},
      {"l’", " eau", "l’eau"},
      {"«", " a", "«a"},
      {"a", "…", "a…"},
      {"Really", "?", "Really?"},
      {"Vrai", "\u00a0?", "Vrai ?"},
      {"a", " \t", "a"},
  };
  for (const auto& [first, second, joined] : cases) {
    Transcript transcript(start);
    transcript.push(User, first, start);
    transcript.push(User, second, start + 5s);
    EXPECT_EQ(transcript.render(), fmt::format("[00:00:00] USER: {}\n", joined));
  }
}

TEST(Transcript, OpensAnEntryForEachTurn) {
  Transcript transcript(start);
  transcript.push(User, " ", start);
  EXPECT_EQ(transcript.render(), std::nullopt);
  transcript.push(User, "a", start - 1s);
  transcript.push(Assistant, "b", start + 1h + 2min + 5900ms);
  transcript.end_turn();
  transcript.push(Assistant, "c", start + 100h);
  transcript.push(Assistant, "d", start + 101h);
  EXPECT_EQ(transcript.render(), "[00:00:00] USER: a\n[01:02:05] ASSISTANT: b\n[100:00:00] ASSISTANT: c d\n");
}

TEST(Transcript, FreezesAtEitherCap) {
  const uint64_t before = truncations();
  Transcript many(start);
  for (size_t i = 0; i < Transcript::max_entries; ++i) many.push(i % 2 == 0 ? User : Assistant, "x", start);
  many.push(Assistant, "kept", start);
  many.push(User, "refused", start);
  many.push(Assistant, "ignored", start);
  EXPECT_THAT(many.render().value(), EndsWith("x kept\n[transcript tronqué]\n"));

  Transcript large(start);
  large.push(User, std::string(Transcript::max_bytes - 2, 'x'), start);
  large.push(User, "y", start);
  large.push(User, ".", start);
  EXPECT_TRUE(large.render().value().ends_with("x y\n[transcript tronqué]\n"));
  EXPECT_EQ(truncations(), before + 2);
}

TEST(ToolCallLog, CountsWhatDoesNotFitAndTakesWhatDoes) {
  const uint64_t before = truncations();
  ToolCallLog log;
  EXPECT_EQ(log.to_json(), std::nullopt);
  log.push("big", Json::object(), std::string(ToolCallLog::max_bytes, 'x'), 1);
  log.push("a\"", Json::parse(R"({"b":1,"a":2})"), nullptr, 7);
  EXPECT_EQ(log.to_json(), R"([{"arguments":{"a":2,"b":1},"duration_ms":7,"name":"a\"","result":null},)"
                           R"({"dropped_results":1,"truncated":true}])");

  for (size_t i = 0; i < ToolCallLog::max_entries; ++i) log.push("t", 1, 1, 0);
  const Json all = Json::parse(log.to_json().value());
  EXPECT_EQ(all.size(), ToolCallLog::max_entries + 1);
  EXPECT_EQ(all.back()["dropped_results"], 2);
  EXPECT_EQ(truncations(), before + 2);
}

}  // namespace
}  // namespace kelvaron::ai
