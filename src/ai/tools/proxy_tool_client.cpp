#include "ai/tools/proxy_tool_client.h"

#include <algorithm>

#include "core/safe_id.h"
#include "net/http_status.h"

namespace kelvaron::ai {
namespace {

using net::HttpClient;
using Exchange = Result<HttpClient::Response, net::HttpError>;

template <class Reason>
auto transport_error(std::string_view context, const Reason& reason) {
  return fail(AiError{AiError::Kind::Transport, fmt::format("{}: {}", context, reason)});
}

/// Fails unless a response began, with a status of success.
AiResult<> check_status(const Exchange& exchange, std::string_view context) {
  const std::optional<int> status = exchange ? exchange->status : exchange.error().status;
  if (!status) return transport_error(context, exchange.error());
  if (*status / 100 != 2) return transport_error(context, "HTTP " + net::status_text(*status));
  return {};
}

template <class T>
AiResult<T> read_capped_body(const Exchange& exchange, std::string_view context) {
  if (!exchange && exchange.error().kind == net::HttpError::Kind::BodyTooLarge) {
    return transport_error(context, fmt::format("corps proxy > {} octets (plafond de sécurité)", max_proxy_body_bytes));
  }
  if (!exchange) return transport_error(context, exchange.error());
  auto value = base::read_json<T>(exchange->body);
  if (!value) return transport_error(context, value.error());
  return std::move(*value);
}

}  // namespace

ProxyToolClient::ProxyToolClient(HttpClient http, ProxySettings settings, Duration tool_timeout)
    : http_(std::move(http)),
      base_url_(std::move(settings.proxy_url)),
      tool_names_(std::move(settings.proxy_tools)),
      tool_timeout_(tool_timeout) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

std::string ProxyToolClient::tools_url(std::string_view call_id) const {
  return fmt::format("{}/{}/tools", base_url_, core::encode_path_component(call_id));
}

Task<AiResult<std::vector<core::ToolDeclaration>>> ProxyToolClient::list_proxy_tools(std::string call_id) const {
  const Exchange exchange = co_await http_.send(
      {.url = tools_url(call_id), .timeout = proxy_list_timeout, .max_body_bytes = max_proxy_body_bytes});
  CO_TRY(check_status(exchange, "liste tools proxy"));
  CO_TRY_ASSIGN(auto tools, read_capped_body<std::vector<core::ToolDeclaration>>(exchange, "décodage tools proxy"));
  if (!tool_names_.empty()) {
    std::erase_if(tools, [this](const auto& tool) { return std::ranges::count(tool_names_, tool.name) == 0; });
  }
  co_return tools;
}

Task<AiResult<Json>> ProxyToolClient::execute_proxy_tool(std::string call_id, std::string name, Json arguments) const {
  if (!core::is_safe_id(name)) co_return fail(AiError{AiError::Kind::InvalidToolName, name});
  const Exchange exchange = co_await http_.send({
      .method = HttpClient::Method::Post,
      .url = fmt::format("{}/{}", tools_url(call_id), core::encode_path_component(name)),
      .headers = {{"Content-Type", "application/json"}},
      .body = base::dump_json(arguments),
      .timeout = tool_timeout_,
      .max_body_bytes = max_proxy_body_bytes,
  });
  CO_TRY(check_status(exchange, "exécution tool " + name));
  co_return read_capped_body<Json>(exchange, "décodage résultat tool " + name);
}

}  // namespace kelvaron::ai
