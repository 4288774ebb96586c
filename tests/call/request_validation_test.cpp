#include "call/request_validation.h"

#include <gmock/gmock.h>

namespace kelvaron::call {
namespace {

std::string verdict(const Json& changes) {
  Json body = {{"call_id", "c1"}, {"destination", "+33123456789"}};
  body.update(changes);
  const core::PayloadLimits limits{.objectives_len = 4, .url_len = 8, .short_field_len = 8, .proxy_tools = 2};
  const auto result = validate_call_request(store::parse_call_request(body.dump()).value(), limits);
  return result ? "" : result.error().text();
}

TEST(CallRequestValidation, AcceptsWhatIsAtItsLimits) {
  for (const char* changes : {R"({"destination":" 100 ","objectives":"1234","backend":" OpenAI "})",
                              R"({"backend":" ","api_key":" ","retry_policy":null,"audio":{"background_gain":1}})",
                              R"({"api_key":"k","first_message":"","builtin_tools":["end_call","transfer_call"]})",
                              R"({"caller_id":"+3#*;p=x"})", R"({"objectives":"a\r\n\t","tools":[{"name":"t"}]})"}) {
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

// Every text is held to the same rule, whichever the door: none of what changes how it reads or is shown.
TEST(CallRequestValidation, RefusesHiddenControlsInEveryTextAndNamesIt) {
  const std::string hidden[] = {std::string("a\0", 2),
                                "a\x7f",
                                "\u0085",
                                "\u2028",
                                "\u2029",
                                "\u202a",
                                "\u202e",
                                "\u2066",
                                "\u2069",
                                "\u061c",
                                "\u200e",
                                "\u200f"};
  const std::vector<std::string> lines = {"callback_url", "proxy_url", "api_key", "model",    "language",
                                          "agent_id",     "backend",   "trunk",   "caller_id"};
  const auto with_text = [](std::string_view field, const std::string& text) {
    if (field == "tools[0].name") return Json{{"tools", {{{"name", text}}}}};
    if (field == "tools[0].description") return Json{{"tools", {{{"name", "t"}, {"description", text}}}}};
    if (field.starts_with("audio.")) return Json{{"audio", {{field.substr(6), text}}}};
    return Json{{field, text}};
  };
  std::vector<std::string> fields = lines;
  for (const char* field : {"tools[0].name", "audio.background_noise", "audio.activity_noise"})
    fields.emplace_back(field);
  for (const char* prose : {"objectives", "first_message", "tools[0].description"}) {
    for (const std::string& text : hidden) {
      EXPECT_EQ(verdict(with_text(prose, text)), fmt::format("{} must not contain control characters", prose));
    }
  }
  // The strings of a tool's schema, names and values at any depth, under the schema's name; its texts may run over
  // lines, as a description does.
  const auto schema = [](const Json& properties) {
    return Json{{"tools", {{{"name", "t"}, {"parameters", {{"type", "object"}, {"properties", properties}}}}}}};
  };
  for (const std::string& text : hidden) {
    for (const Json& properties : {Json{{"x", {{"enum", Json::array({"a", text})}}}}, Json{{text, Json::object()}}}) {
      EXPECT_EQ(verdict(schema(properties)), "tools[0].parameters must not contain control characters") << properties;
    }
  }
  EXPECT_EQ(verdict(schema({{"x", {{"description", "a\r\n\tb"}}}})), "");
  EXPECT_EQ(verdict(schema({{"x\n", Json::object()}})), "tools[0].parameters must not contain control characters");
  for (const std::string& field : fields) {
    for (const std::string& text : {std::string("\r\nX: y"), std::string("\t")}) {
      EXPECT_EQ(verdict(with_text(field, text)), fmt::format("{} must not contain control characters", field));
    }
    for (const std::string& text : hidden) {
      EXPECT_EQ(verdict(with_text(field, text)), fmt::format("{} must not contain control characters", field));
    }
    EXPECT_EQ(verdict(with_text(field, "123456789")), fmt::format("{} exceeds maximum length (9 > 8 bytes)", field));
  }
  // The destination is stored and shown as it is written; its own rule bounds its length, and white space around it
  // is trimmed before that rule reads it, so a line break there would pass unseen.
  for (const std::string& text :
       {std::string("+33123456789\r\n"), std::string("\u2028100"), std::string("100\u2029")}) {
    EXPECT_EQ(verdict(with_text("destination", text)), "destination must not contain control characters");
  }
  // Characters that only look alike pass: a zero-width joiner, an Arabic letter.
  EXPECT_EQ(verdict(with_text("agent_id", "\u200d\u0627")), "");
}

// A number, a trunk's name or a URL holds no format character, which would make it another than the one shown. The
// other texts keep them: an emoji sequence is joined with U+200D.
TEST(CallRequestValidation, RefusesFormatCharactersInNamesAndAddressesOnly) {
  const std::string format[] = {"1\u00ad", "\ufeff1", "1\u200b2", "\u20601", "1\u180e", "1\U000e0001"};
  for (const char* field : {"callback_url", "proxy_url", "trunk", "caller_id", "destination"}) {
    for (const std::string& text : format) {
      EXPECT_EQ(verdict({{field, text}}), fmt::format("{} must not contain format characters", field)) << text;
    }
  }
  const std::string joined = "\U0001f469\u200d\U0001f4bb";
  const Json kept[] = {
      {{"objectives", joined}},
      {{"first_message", "\ufeff" + joined}},
      {{"agent_id", joined}},
      {{"tools", {{{"name", "t\u200b"}, {"description", joined}}}}},
      {{"tools", {{{"name", "t"}, {"parameters", {{"properties", {{"x", {{"enum", {joined, "\u00ad"}}}}}}}}}}}},
  };
  const core::PayloadLimits roomy;
  for (const Json& changes : kept) {
    Json body = {{"call_id", "c1"}, {"destination", "+33123456789"}};
    body.update(changes);
    EXPECT_TRUE(validate_call_request(store::parse_call_request(body.dump()).value(), roomy)) << changes;
  }
}

TEST(WebhookAnswerValidation, HoldsTheAnswerToWhatARequestCouldAsk) {
  const core::PayloadLimits limits{.objectives_len = 4, .short_field_len = 8, .proxy_tools = 1};
  const std::pair<const char*, const char*> cases[] = {
      {R"({"objectives":"12345"})", "objectives exceeds maximum length (5 > 4 bytes)"},
      {R"({"objectives":"x","callback_url":"http://h/\r\nX: y"})", "callback_url must not contain control characters"},
      {R"({"objectives":"x","tools":[{"name":"a\u202eb"}]})", "tools[0].name must not contain control characters"},
      {R"({"objectives":"x","tools":[{"name":"t","parameters":{"properties":{"a\u200e":{}}}}]})",
       "tools[0].parameters must not contain control characters"},
      {R"({"objectives":"x","proxy_tools":["a","b"]})", "proxy_tools has 2 entries, at most 1 allowed"},
      {R"({"objectives":"x","audio":{"activity_gain":2}})", "audio.activity_gain must be a finite gain in [0.0, 1.0]"},
      {R"({"objectives":"x\n","backend":"other","builtin_tools":["end_call","end_call"]})", ""},
  };
  for (const auto& [answer, text] : cases) {
    const auto checked = validate_webhook_answer(store::parse_webhook_response(answer).value(), limits);
    EXPECT_EQ(checked ? "" : checked.error().text(), text) << answer;
  }
}

}  // namespace
}  // namespace kelvaron::call
