#include "store/call_request.h"

namespace kelvaron::store {

using base::json_member;

const base::JsonRecord& CallRequest::json_record() {
  static const base::JsonRecord record{"CallRequest",
                                       {
                                           json_member<&CallRequest::call_id>("call_id"),
                                           json_member<&CallRequest::destination>("destination"),
                                           json_member<&CallRequest::trunk>("trunk").defaulted(),
                                           json_member<&CallRequest::caller_id>("caller_id").defaulted(),
                                           json_member<&CallRequest::agent_id>("agent_id").defaulted(),
                                           json_member<&CallRequest::backend>("backend").defaulted(),
                                           json_member<&CallRequest::model>("model").defaulted(),
                                           json_member<&CallRequest::api_key>("api_key").defaulted(),
                                           json_member<&CallRequest::language>("language").defaulted(),
                                           json_member<&CallRequest::objectives>("objectives").defaulted(),
                                           json_member<&CallRequest::first_message>("first_message").defaulted(),
                                           json_member<&CallRequest::tools>("tools").defaulted(),
                                           json_member<&CallRequest::proxy_url>("proxy_url").defaulted(),
                                           json_member<&CallRequest::proxy_tools>("proxy_tools").defaulted(),
                                           json_member<&CallRequest::builtin_tools>("builtin_tools").defaulted(),
                                           json_member<&CallRequest::audio>("audio").defaulted(),
                                           json_member<&CallRequest::rtp_timeout_secs>("rtp_timeout_secs").defaulted(),
                                           json_member<&CallRequest::recording>("recording").defaulted(),
                                           json_member<&CallRequest::callback_url>("callback_url").defaulted(),
                                           json_member<&CallRequest::retry_policy>("retry_policy").defaulted(),
                                       }};
  return record;
}

const base::JsonRecord& WebhookResponse::json_record() {
  static const base::JsonRecord record{
      "WebhookResponse",
      {
          json_member<&WebhookResponse::backend>("backend").defaulted(),
          json_member<&WebhookResponse::model>("model").defaulted(),
          json_member<&WebhookResponse::api_key>("api_key").defaulted(),
          json_member<&WebhookResponse::rtp_timeout_secs>("rtp_timeout_secs").defaulted(),
          json_member<&WebhookResponse::agent_id>("agent_id").defaulted(),
          json_member<&WebhookResponse::language>("language").defaulted(),
          json_member<&WebhookResponse::objectives>("objectives").defaulted(),
          json_member<&WebhookResponse::first_message>("first_message").defaulted(),
          json_member<&WebhookResponse::callback_url>("callback_url").defaulted(),
          json_member<&WebhookResponse::proxy_url>("proxy_url").defaulted(),
          json_member<&WebhookResponse::proxy_tools>("proxy_tools").defaulted(),
          json_member<&WebhookResponse::tools>("tools").defaulted(),
          json_member<&WebhookResponse::audio>("audio").defaulted(),
          json_member<&WebhookResponse::recording>("recording").defaulted(),
          json_member<&WebhookResponse::builtin_tools>("builtin_tools").defaulted(),
      }};
  return record;
}

std::string CallRequest::to_stored_payload() const {
  CallRequest stored = *this;
  stored.api_key.reset();
  return base::write_json(stored);
}

base::JsonResult<CallRequest> parse_call_request(std::string_view text) {
  return base::read_json<CallRequest>(text);
}

base::JsonResult<WebhookResponse> parse_webhook_response(std::string_view text) {
  return base::read_json<WebhookResponse>(text);
}

}  // namespace kelvaron::store
