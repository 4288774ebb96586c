#include "call/inbound_webhook.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/log.h"
#include "call/log_targets.h"
#include "call/request_validation.h"

namespace kelvaron::call {
namespace {

using store::WebhookResponse;
template <class T = void>
using Decision = Result<T, SipRefusal>;

/// Far above any agent context. Beyond it the answer is unparseable, and reading stops there.
constexpr size_t max_answer_bytes = 1 << 20;

constexpr SipRefusal temporarily_unavailable = 480;
constexpr SipRefusal busy_here = 486;

struct KnownRefusal {
  int http_status;
  SipRefusal sip_code;
  std::string_view meaning;
};

constexpr std::array<KnownRefusal, 4> known_refusals{{
    {404, 404, "numéro inconnu"},
    {403, 603, "appelant refusé"},
    {429, busy_here, "concurrence max"},
    {503, temporarily_unavailable, "service indispo"},
}};

std::string form_encode(std::string_view value) {
  std::string encoded = base::percent_encode(value, "* ");
  std::ranges::replace(encoded, ' ', '+');
  return encoded;
}

std::string webhook_url(std::string_view url, const InboundOffer& offer, std::string_view pattern) {
  url = url.substr(0, url.find('#'));
  const std::string_view joint = !url.contains('?') ? "?" : url.ends_with('?') ? "" : "&";
  return fmt::format("{}{}did={}&caller={}&route={}&call_id={}", url, joint, form_encode(offer.did),
                     form_encode(offer.caller), form_encode(pattern), form_encode(offer.call_id));
}

SipRefusal refusal_for_status(int status, const InboundOffer& offer) {
  const auto* const known = std::ranges::find(known_refusals, status, &KnownRefusal::http_status);
  if (known == known_refusals.end()) {
    LOG_WARN(inbound_log, "inbound webhook: statut inattendu → SIP 486", {"did", offer.did}, {"status", status});
    return busy_here;
  }
  LOG_INFO(inbound_log, fmt::format("inbound webhook: {} ({}) → SIP {}", status, known->meaning, known->sip_code),
           {"did", offer.did}, {"caller", offer.caller});
  return known->sip_code;
}

Decision<WebhookResponse> read_answer(const Result<net::HttpClient::Response, net::HttpError>& response,
                                      const InboundOffer& offer) {
  const std::optional<int> status = response ? response->status : response.error().status;
  if (!status) {
    LOG_WARN(inbound_log, "inbound webhook failed; rejecting 486", {"did", offer.did}, {"error", response.error()});
    return fail(busy_here);
  }
  if (*status / 100 != 2) return fail(refusal_for_status(*status, offer));

  auto answer = store::parse_webhook_response(response ? response->body : "");
  if (!answer) {
    LOG_WARN(inbound_log, "inbound webhook body unparseable; rejecting 486", {"did", offer.did},
             {"error", response ? answer.error().to_string() : response.error().to_string()});
    return fail(busy_here);
  }
  return std::move(*answer);
}

Decision<> check_builtin_tools(std::vector<std::string>& names, const std::string& did) {
  if (names.size() > max_builtin_tools) {
    LOG_WARN(inbound_log,
             fmt::format("inbound webhook: builtin_tools contains too many entries ({} > 8) -> SIP 486", names.size()),
             {"did", did});
    return fail(busy_here);
  }
  std::vector<std::string> distinct;
  for (const std::string& name : names) {
    if (!is_builtin_tool(name)) {
      LOG_WARN(inbound_log, "inbound webhook: unknown built-in tool -> SIP 486", {"did", did}, {"name", name});
      return fail(busy_here);
    }
    if (std::ranges::count(distinct, name) == 0) distinct.push_back(name);
  }
  if (distinct != names)
    LOG_WARN(inbound_log, "inbound webhook: doublons dans builtin_tools, dédupliqués", {"did", did});
  names = std::move(distinct);
  return {};
}

Decision<> check_answer(WebhookResponse& answer, const std::string& did, const core::PayloadLimits& limits) {
  // What a request could not ask goes no further from a webhook either.
  if (const auto checked = validate_webhook_answer(answer, limits); !checked) {
    LOG_WARN(inbound_log, "inbound webhook answer refused; rejecting 486", {"did", did}, {"error", checked.error()});
    return fail(busy_here);
  }
  if (const auto backend = base::non_blank(answer.backend); backend && !is_supported_backend(*backend)) {
    LOG_WARN(inbound_log, "inbound webhook: backend non supporté → SIP 480", {"did", did}, {"backend", backend});
    return fail(temporarily_unavailable);
  }
  if (answer.builtin_tools) TRY(check_builtin_tools(*answer.builtin_tools, did));
  if (!has_agent(answer)) {
    LOG_WARN(inbound_log, "inbound webhook returned no usable AI context; rejecting 486", {"did", did});
    return fail(busy_here);
  }
  if (answer.tools && !answer.tools->empty() && !answer.proxy_url) {
    LOG_WARN(inbound_log, "inbound webhook: tools inline sans proxy_url; ignorés", {"did", did},
             {"tools", answer.tools->size()});
    answer.tools.reset();
  }
  return {};
}

WebhookResponse static_answer(const core::StaticHandler& handler) {
  return {.language = handler.language,
          .objectives = handler.objectives,
          .first_message = handler.first_message,
          .callback_url = handler.callback_url,
          .proxy_url = handler.proxy_url,
          .proxy_tools = handler.proxy_tools,
          .recording = handler.recording};
}

}  // namespace

Task<Decision<InboundAgentContext>> call_inbound_webhook(Duration webhook_timeout, net::HttpClient http_client,
                                                         InboundOffer offer,
                                                         std::optional<core::InboundRouteConfig> route,
                                                         core::PayloadLimits limits) {
  if (!route) co_return fail(busy_here);
  const std::string trunk = base::non_blank(route->trunk) ? route->trunk : offer.did;
  if (const auto* handler = std::get_if<core::StaticHandler>(&route->handler)) {
    co_return InboundAgentContext{static_answer(*handler), trunk};
  }

  const auto response = co_await http_client.send(
      {.url = webhook_url(std::get<core::WebhookHandler>(route->handler).url, offer, route->did),
       .timeout = webhook_timeout,
       .max_body_bytes = max_answer_bytes});
  CO_TRY_ASSIGN(WebhookResponse answer, read_answer(response, offer));
  CO_TRY(check_answer(answer, offer.did, limits));
  co_return InboundAgentContext{std::move(answer), trunk};
}

}  // namespace kelvaron::call
