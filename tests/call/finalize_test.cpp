#include <gmock/gmock.h>

#include "call/finalize.h"

namespace kelvaron::call {
namespace {

TEST(CallbackPayload, HoldsEachKeyAndOnlyAToolResultThatReadsWhole) {
  const store::Cdr cdr{.call_id = "c1",
                       .direction = "inbound",
                       .destination = "100",
                       .caller_id = "200",
                       .sip_code = 200,
                       .backend = "gemini",
                       .model = "live"};
  CallbackPayloadInput input{
      .status = "completed",
      .cdr = cdr,
      .attempts = {{.started_at = "t1", .result = "answered", .duration_seconds = 4}, {.started_at = "t2"}},
      .conversation = {.transcript = "hi", .tool_results = R"([{"name":"end_call"}] x)"}};
  const Json payload = build_callback_payload(input);
  EXPECT_EQ(payload.dump(),
            R"({"agent_id":null,"attempts":[{"at":"t1","duration_seconds":4,"result":"answered"},)"
            R"({"at":"t2","duration_seconds":0,"result":null}],"backend":"gemini","call_id":"c1","caller_id":"200",)"
            R"("cdr":)" +
                cdr.to_json_value().dump() +
                R"(,"destination":"100","direction":"inbound","model":"live","sip_code":200,"status":"completed",)"
                R"("tool_results":null,"transcript":"hi"})");

  input.conversation = {.tool_results = " [1] "};
  input.recording = Json{{"url", "x"}};
  const Json recorded = build_callback_payload(input);
  EXPECT_EQ(recorded.at("tool_results"), Json::array({1}));
  EXPECT_EQ(recorded.at("transcript"), nullptr);
  EXPECT_EQ(recorded.at("recording"), input.recording);
  EXPECT_EQ(recorded.size(), payload.size() + 1);
}

}  // namespace
}  // namespace kelvaron::call
