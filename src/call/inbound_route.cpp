#include "call/inbound_route.h"

#include <algorithm>

#include "base/text.h"
#include "store/text_check.h"

namespace kelvaron::call {
namespace {

using base::json_member;
using base::JsonReader;
using base::JsonResult;
using store::CallError;

/// The handler's url, read where it stands so that a refusal says where, but refused only once the `type` is known.
struct PendingUrl {
  bool given = false;
  std::string text;
  std::optional<base::JsonError> refusal;
};

}  // namespace
}  // namespace kelvaron::call

template <>
struct kelvaron::base::JsonCodec<kelvaron::call::PendingUrl> {
  static JsonResult<> read(JsonReader& reader, call::PendingUrl& url) {
    url.given = true;
    TRY_ASSIGN(const auto token, reader.peek());
    if (token == JsonReader::Token::String) return JsonCodec<std::string>::read(reader, url.text);
    url.refusal = reader.type_error("a string");
    if (token == JsonReader::Token::Array || token == JsonReader::Token::Object) return reader.skip_value();
    return {};
  }
  static void write(std::string& out, const call::PendingUrl& url) { JsonCodec<std::string>::write(out, url.text); }
};

namespace kelvaron::call {
namespace {

/// A handler before its `type` has been looked at, which may come last.
struct UntypedHandler {
  std::string type;
  PendingUrl url;

  static const base::JsonRecord& json_record() {
    static const base::JsonRecord record{
        "InboundRouteHandlerSpec",
        {json_member<&UntypedHandler::type>("type"), json_member<&UntypedHandler::url>("url").defaulted()}};
    return record;
  }
};

JsonResult<> read_handler(JsonReader& reader, InboundRouteHandlerSpec& handler) {
  TRY_ASSIGN(const auto form, reader.peek());
  const bool as_array = form == JsonReader::Token::Array;
  if (JsonReader ahead = reader; as_array && ahead.enter_array("") && !ahead.next_element().value_or(true)) {
    return fail(ahead.data_error("missing field `type`"));
  }
  UntypedHandler untyped;
  TRY(base::JsonCodec<UntypedHandler>::read(reader, untyped));

  const auto refuse = [&reader](std::string reason) { return fail(reader.data_error(std::move(reason))); };
  if (untyped.type != "webhook") {
    return fail(base::inside_member(
        "type", reader.data_error(fmt::format("unknown variant `{}`, expected `webhook`", untyped.type))));
  }
  if (!untyped.url.given) {
    return refuse(as_array ? "invalid length 0, expected struct variant InboundRouteHandlerSpec::Webhook with 1 element"
                           : "missing field `url`");
  }
  if (untyped.url.refusal) {
    base::JsonError refusal = std::move(*untyped.url.refusal);
    return fail(as_array ? base::inside_element(1, std::move(refusal))
                         : base::inside_member("url", std::move(refusal)));
  }
  handler.url = std::move(untyped.url.text);
  return {};
}

bool is_trunk_name(std::string_view name) {
  return name.size() <= 64 && std::ranges::all_of(name, [](char c) {
           return base::is_ascii_alnum(c) || std::string_view("._-").contains(c);
         });
}

Json redacted(const std::optional<std::string>& url) {
  return url ? Json(redact_url_query(*url)) : Json();
}

Json handler_view(const core::WebhookHandler& handler) {
  return {{"type", "webhook"}, {"url", redacted(handler.url)}};
}

Json handler_view(const core::StaticHandler& handler) {
  return {{"type", "static"},
          {"objectives", handler.objectives},
          {"first_message", handler.first_message},
          {"language", base::to_json_value(handler.language)},
          {"callback_url", redacted(handler.callback_url)},
          {"proxy_url", redacted(handler.proxy_url)},
          {"proxy_tools", handler.proxy_tools.value_or(std::vector<std::string>())},
          {"recording", handler.recording}};
}

}  // namespace

const base::JsonRecord& InboundRouteUpsert::json_record() {
  using Self = InboundRouteUpsert;
  static const base::JsonRecord record{
      "InboundRouteUpsert",
      {json_member<&Self::trunk>("trunk"), json_member<&Self::did>("did"), json_member<&Self::handler>("handler")}};
  return record;
}

const base::JsonRecord& InboundRouteView::json_record() {
  using Self = InboundRouteView;
  static const base::JsonRecord record{
      "InboundRouteView",
      {json_member<&Self::trunk>("trunk"), json_member<&Self::did>("did"), json_member<&Self::source>("source"),
       json_member<&Self::shadowed>("shadowed").omitted_when_absent(), json_member<&Self::handler>("handler")}};
  return record;
}

store::CallResult<InboundRoute> InboundRoute::from_upsert(const InboundRouteUpsert& upsert,
                                                          const core::PayloadLimits& limits) {
  // Read as the client wrote them, before the trim below: the url is also requested for every call.
  using store::TextLayout;
  TRY(store::check_text("trunk", upsert.trunk, limits.short_field_len, TextLayout::Name));
  TRY(store::check_text("did", upsert.did, limits.short_field_len, TextLayout::Name));
  TRY(store::check_text("handler.url", upsert.handler.url, limits.url_len, TextLayout::Name));
  const std::string trunk(base::trim(upsert.trunk));
  if (trunk.empty()) return fail(CallError::validation("trunk is required"));
  if (!is_trunk_name(trunk)) return fail(CallError::validation("trunk must match [A-Za-z0-9._-]{1,64}"));
  const auto pattern = core::DidPattern::parse(upsert.did);
  if (!pattern) return fail(CallError::validation(pattern.error().to_string()));
  const std::string url(base::trim(upsert.handler.url));
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return fail(CallError::validation("handler.url must be an http(s) URL"));
  }
  return InboundRoute{
      {trunk, std::string(base::trim(upsert.did)), core::WebhookHandler{url}}, *pattern, RouteSource::Api};
}

InboundRouteView InboundRoute::view(bool shadowed) const {
  return {.trunk = trunk,
          .did = did,
          .source = source == RouteSource::Api ? "api" : "config",
          .shadowed = shadowed ? std::optional(true) : std::nullopt,
          .handler = std::visit([](const auto& kind) { return handler_view(kind); }, handler)};
}

std::string redact_url_query(std::string_view url) {
  const size_t query = url.find('?');
  std::string shown(url.substr(0, query));
  const size_t scheme_end = shown.find("://");
  const size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t at = shown.rfind('@', shown.find('/', authority));
  if (at != std::string::npos && at >= authority) shown.replace(authority, at - authority, "…");
  return query == std::string_view::npos ? shown : shown + "?…";
}

}  // namespace kelvaron::call

namespace kelvaron::base {

JsonResult<> JsonCodec<call::InboundRouteHandlerSpec>::read(JsonReader& reader,
                                                            call::InboundRouteHandlerSpec& handler) {
  return call::read_handler(reader, handler);
}

void JsonCodec<call::InboundRouteHandlerSpec>::write(std::string& out, const call::InboundRouteHandlerSpec& handler) {
  out += dump_json({{"type", "webhook"}, {"url", handler.url}});
}

}  // namespace kelvaron::base
