#include <gmock/gmock.h>

#include "store/call_request.h"
#include "store/endpoint_record.h"
#include "store/finalization.h"
#include "store/outbox/callback_event.h"
#include "store/rows.h"
#include "store/timestamp.h"

namespace kelvaron::store {
namespace {

using testing::HasSubstr;
using Cases = std::initializer_list<std::pair<std::string, std::string>>;

template <class Outcome>
std::string error_of(const Outcome& outcome) {
  return outcome ? "no error" : outcome.error().to_string();
}

TEST(CallError, HasATextAndADiagnosticForm) {
  EXPECT_EQ(CallError::storage("a\"b").to_string(), "storage error: a\"b");
  EXPECT_EQ(CallError::storage("a\"b").debug_text(), R"(Storage("a\"b"))");
  EXPECT_EQ(CallError::not_ready().to_string(), "call controller projection is not ready");
  EXPECT_EQ(CallError::db_busy().debug_text(), "DbBusy");
}

TEST(Timestamp, ForEverIsNotNow) {
  EXPECT_EQ(timestamp_after(base::saturating_seconds(UINT64_MAX)), "9999-12-31T23:59:59");
  EXPECT_EQ(timestamp_days_ago(INT64_MAX), "0000-01-01T00:00:00");
  const auto before = base::utc_now();
  const auto cutoff = base::parse_utc(timestamp_days_ago(90)).value() + 90 * 24h;
  EXPECT_TRUE(before <= cutoff && cutoff <= base::utc_now());
}

TEST(CallRequest, IsStoredWholeButForItsKey) {
  auto request = parse_call_request(R"({"destination":"+331","call_id":"c","api_key":"secret","priority":[1],
      "tools":[{"name":"t","input_schema":{"b":1,"a":2}},["u"]],"audio":{"background_gain":0.15},"proxy_tools":[]})");
  ASSERT_TRUE(request) << error_of(request);
  const std::string stored = request->to_stored_payload();
  EXPECT_EQ(stored,
            R"({"call_id":"c","destination":"+331","trunk":null,"caller_id":null,"agent_id":null,"backend":null,)"
            R"("model":null,"api_key":null,"language":null,"objectives":null,"first_message":null,"tools":[{"name":)"
            R"("t","description":"","parameters":{"a":2,"b":1}},{"name":"u","description":"","parameters":null}],)"
            R"("proxy_url":null,"proxy_tools":[],"builtin_tools":null,"audio":{"background_noise":null,)"
            R"("background_gain":0.15,"activity_noise":null,"activity_gain":null},"rtp_timeout_secs":null,)"
            R"("recording":false,"callback_url":null,"retry_policy":null})");
  request->api_key.reset();
  EXPECT_EQ(parse_call_request(stored).value(), *request);
}

TEST(CallRequest, RefusesWhatHasTheWrongForm) {
  for (const auto& [text, error] : Cases{
           {"{}", "missing field `call_id`"},
           {R"(["c"])", "invalid length 1, expected struct CallRequest with 20 elements"},
           {R"({"recording":null})", "invalid type"},
           {R"({"tools":[{"name":"t","parameters":1,"inputSchema":2}]})", "duplicate field `parameters`"},
       }) {
    EXPECT_THAT(error_of(parse_call_request(text)), HasSubstr(error));
  }
  EXPECT_EQ(parse_webhook_response("[]").value(), WebhookResponse{});
}

TEST(ActiveCallView, ToleratesAnyPayloadAndClock) {
  CallRow row{.call_id = "c", .trunk = "t", .payload = R"({"backend":"openai","model":7})", .created_at = "x"};
  EXPECT_EQ(base::dump_json(active_call_view(row, "9999-01-01T00:00:00")),
            R"({"answered_at":"9999-01-01T00:00:00","backend":"openai","call_id":"c","caller":null,"destination":"",)"
            R"("direction":"","duration_seconds":0,"endpoint":"t","model":null,"started_at":"x"})");
  row.payload = "{";
  EXPECT_TRUE(active_call_view(row, std::nullopt)["duration_seconds"].is_null());
  EXPECT_GE(active_call_view(row, timestamp_before(90s))["duration_seconds"], 90);
}

TEST(JournalLine, EnvelopeKeepsItsPublishedForm) {
  FinalizationEnvelope envelope{
      .status = "completed",
      .attempt = AttemptById{7, "answered", 30},
      .cdr = {.call_id = "c", .setup_time = "s", .billsec = 30, .answered = true, .sip_code = 200},
      .callback = ResultCallback{"http://x/", "{\"é\":1}"}};
  EXPECT_EQ(base::write_json(envelope),
            R"({"version":1,"status":"completed","attempt":{"ById":{"id":7,"result":"answered","talk_time":30,)"
            R"("sip_code":null}},"cdr":{"call_id":"c","direction":"","trunk":"","destination":"","caller_id":null,)"
            R"("agent_id":null,"setup_time":"s","answer_time":null,"end_time":"","pdd_ms":null,"ring_secs":null,)"
            R"("duration_secs":0,"billsec":30,"answered":true,"disposition":"","sip_code":200,"released_by":null,)"
            R"("codec":null,"rtp_in_packets":0,"rtp_out_packets":0,"ttft_ms":null,"backend":null,"model":null},)"
            R"("callback":["http://x/","{\"é\":1}"]})");
  EXPECT_EQ(parse_finalization_envelope(base::write_json(envelope)).value(), envelope);
  EXPECT_EQ(base::write_json(std::vector<FinalizeAttempt>{NoAttempt{}, CloseOpenAttempt{"r"}}),
            R"(["None",{"CloseOpen":{"result":"r"}}])");
  for (const auto& [callback, error] : Cases{
           {R"(["u"])", "invalid length 1"},
           {R"(["u","p",5])", "trailing characters"},
           {R"(["u",5])", "invalid type: number, expected a string"},
       }) {
    EXPECT_THAT(error_of(parse_finalization_envelope(fmt::format(R"({{"callback":{}}})", callback))), HasSubstr(error))
        << callback;
  }
}

TEST(JournalLine, VariantsAreReadStrictly) {
  for (const auto& [text, error] : Cases{
           {R"("None")", "no error"},
           {R"({"None":null})", "no error"},
           {R"({"ById":[1,"r",2,null]})", "no error"},
           {R"({"None":1})", "invalid type"},
           {R"("ById")", "invalid type"},
           {R"({"ById":[1,"r",2]})", "invalid length 3"},
           {R"({"ById":{"id":1,"result":"r"}})", "missing field `talk_time`"},
           {R"({"None":null,"None":null})", "expected `}`"},
           {"{}", "expected variant identifier"},
       }) {
    EXPECT_THAT(error_of(base::read_json<FinalizeAttempt>(text)), HasSubstr(error)) << text;
  }
  EXPECT_THAT(error_of(parse_callback_journal_record(R"([1,{"Sent":{}}])")),
              HasSubstr("unknown variant `Sent`, expected one of `Enqueue`, `Retry`, `Delivered`, `Dead`"));
}

TEST(Endpoint, CreateIsValidated) {
  for (const auto& [members, error] : Cases{
           {R"("name":" a.b ","host":"\u00a0h ","username":"u","password":" ")", "no error"},
           {R"("name":" a\u2028","host":"h")", "endpoint name must not contain control characters"},
           {R"("name":"a","host":" h\n")", "endpoint host must not contain control characters"},
           {R"("name":"a","host":"h\u200f")", "endpoint host must not contain control characters"},
           {R"("name":" ","host":"")", "endpoint name is required"},
           {R"("name":"é","host":"")", "endpoint name must match"},
           {R"("name":")" + std::string(65, 'a') + R"(","host":"h")", "endpoint name must match"},
           {R"("name":"a","host":" ")", "endpoint host is required"},
           {R"("name":"a","host":"h","transport":"UDP")", "transport must be one of udp|tcp|tls"},
           {R"("name":"a","host":"h","expiry":0)", "expiry must be > 0"},
           {R"("name":"a","host":"h","username":" ","password":"p")", "register=true requires username and password"},
           {R"("name":"a","host":"h","register":false,"outbound_proxy":"p\r\n")", "outbound_proxy must not contain"},
           {R"("name":"\ufeffa","host":"h")", "endpoint name must not contain format characters"},
           {R"("name":"a","host":"\ufeff127.0.0.1")", "endpoint host must not contain format characters"},
           {R"("name":"a","host":"h","register":false,"outbound_proxy":"p\u200b")",
            "outbound_proxy must not contain f"},
           {R"("name":"a","host":"h","username":"u\u00ad","password":"p")", "username must not contain format"},
           {R"("name":"a","host":"h","register":false,"auth_username":"\u2060u")", "auth_username must not contain f"},
           {R"("name":"a","host":"h","register":false,"number":"+33\u200d1")", "number must not contain format"},
           {R"("name":"a","host":"h","username":"u","password":"\u200bp\u00ad")", "no error"},
       }) {
    const auto body = base::read_json<EndpointCreate>("{" + members + "}").value();
    EXPECT_THAT(error_of(validate_endpoint_record(body, {})), HasSubstr(error)) << members;
  }
}

TEST(Endpoint, UpdateChangesOnlyWhatItNamesAndCannotBreakTheTrunk) {
  const auto original = EndpointRecord::from_create(
      {.name = "a", .host = "h", .username = "u", .auth_username = "x", .password = "secret"}, "now");
  const auto updated = [&](std::string_view body) {
    EndpointRecord record = original;
    record.apply_update(base::read_json<EndpointUpdate>(body).value());
    return record;
  };
  EXPECT_EQ(updated(R"({"active":false,"host":" h ","username":null})"), original);
  EXPECT_EQ(updated(R"({"auth_username":" "})").to_trunk_config().auth_username, "u");
  EXPECT_NE(updated(R"({"password":"other"})").sip_fingerprint(), original.sip_fingerprint());
  EXPECT_THAT(original.sip_fingerprint(), testing::Not(HasSubstr("secret")));
  const auto validated = [&](std::string_view body) {
    return validate_endpoint_update(original, base::read_json<EndpointUpdate>(body).value(), {});
  };
  EXPECT_EQ(validated(R"({"host":" h2 "})").value().host, "h2");
  for (const auto& [body, error] : Cases{
           {R"({"host":" "})", "endpoint host is required"},
           {R"({"password":""})", "register=true requires"},
           {R"({"number":"1\r\nX: y"})", "number must not contain control characters"},
           {R"({"password":"p\u0007w"})", "password must not contain control characters"},
           {R"({"host":"h\u0085"})", "endpoint host must not contain control characters"},
           {R"({"host":"h\u180e"})", "endpoint host must not contain format characters"},
           {R"({"number":"\ufeff1"})", "number must not contain format characters"},
       }) {
    EXPECT_THAT(error_of(validated(body)), HasSubstr(error)) << body;
  }
}

}  // namespace
}  // namespace kelvaron::store
