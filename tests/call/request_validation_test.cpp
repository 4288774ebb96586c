#include "call/request_validation.h"

#include <gmock/gmock.h>

namespace kelvaron::call {
namespace {

std::string verdict(const Json& changes) {
  Json body = {{"call_id", "c1"}, {"destination", "+33123456789"}};
  body.update(changes);
  const core::PayloadLimits limits{.objectives_len = 4, .short_field_len = 8, .proxy_tools = 2};
  const auto result = validate_call_request(store::parse_call_request(body.dump()).value(), limits);
  return result ? "" : result.error().text();
}

TEST(CallRequestValidation, AcceptsWhatIsAtItsLimits) {
  for (const char* changes : {R"({"destination":" 100 ","objectives":"1234","backend":" OpenAI "})",
                              R"({"backend":" ","api_key":" ","retry_policy":null,"audio":{"background_gain":1}})",
                              R"({"api_key":"k","first_message":"","builtin_tools":["end_call","transfer_call"]})",
                              R"({"caller_id":"+3#*;p=x"})"}) {
    EXPECT_EQ(verdict(Json::parse(changes)), "") << changes;
  }
}

TEST(CallRequestValidation, NamesTheFirstRuleBroken) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"call_id":" "})", "call_id is required"},
      {R"({"call_id":"../x"})", "call_id must match [A-Za-z0-9._-], no leading dot, no '..', at most 128 chars"},
      {R"({"objectives":"ééé","destination":"x"})", "objectives exceeds maximum length (6 > 4 bytes)"},
      {R"({"caller_id":"1\r\nX: y"})", "caller_id must not contain control characters"},
      {R"({"caller_id":"1@e>;t=x"})", R"(caller_id is not a number: forbidden character in "1@e>;t=x")"},
      {R"({"caller_id":"\"B\" <1>"})", "caller_id is not a number: forbidden character in"},
      {R"({"caller_id":"+33 1"})", R"(caller_id is not a number: forbidden character in "+33 1")"},
      {R"({"proxy_tools":["a","b","c"]})", "proxy_tools has 3 entries, at most 2 allowed"},
      {R"({"proxy_tools":["a/b"]})", "proxy_tools entry 'a/b' must match"},
      {R"({"builtin_tools":["","","","","","","","",""]})", "builtin_tools has 9 entries, at most 8 allowed"},
      {R"({"builtin_tools":["End_call"]})", "unknown built-in tool 'End_call'"},
      {R"({"builtin_tools":["end_call","end_call"]})", "duplicate built-in tool 'end_call' in builtin_tools"},
      {R"({"destination":"12"})", "destination '12' is not a valid E.164 number or extension"},
      {R"({"destination":"1234567890123456"})", "destination '1234567890123456' is not"},
      {R"({"destination":"+33 123"})", "destination '+33 123' is not"},
      {R"({"retry_policy":{}})", "retry_policy removed: one POST = one attempt (re-POST to retry)"},
      {R"({"backend":" other "})", "backend 'other' is not supported"},
      {R"({"audio":{"activity_gain":1e39}})", "audio.activity_gain must be a finite gain in [0.0, 1.0]"},
      {R"({"audio":{"background_noise":" "}})", "audio.background_noise must not be empty"},
      {R"({"api_key":"k"})", "api_key requires an AI context (objectives, first_message or proxy_url)"},
  };
  for (const auto& [changes, text] : cases) EXPECT_THAT(verdict(Json::parse(changes)), testing::StartsWith(text));
}

}  // namespace
}  // namespace kelvaron::call
