#include "call/request_validation.h"

#include <limits>
#include <set>

#include "base/text.h"
#include "core/safe_id.h"
#include "legs/outbound.h"
#include "store/text_check.h"

namespace kelvaron::call {
namespace {

using store::CallRequest;
using store::CallResult;

constexpr std::string_view safe_id_rule = "must match [A-Za-z0-9._-], no leading dot, no '..', at most 128 chars";

template <class... Arguments>
auto invalid(fmt::format_string<Arguments...> text, Arguments&&... arguments) {
  return fail(store::CallError::validation(fmt::format(text, std::forward<Arguments>(arguments)...)));
}

// A request and a webhook's answer share these. `caller_id` is the request's alone.
template <class Settings>
CallResult<> check_texts(const Settings& settings, const std::optional<std::string>& caller_id,
                         const core::PayloadLimits& limits) {
  using store::check_text;
  using store::TextLayout;
  TRY(check_text("objectives", settings.objectives, limits.objectives_len, TextLayout::Prose));
  TRY(check_text("first_message", settings.first_message, limits.first_message_len, TextLayout::Prose));
  TRY(check_text("callback_url", settings.callback_url, limits.url_len, TextLayout::Name));
  TRY(check_text("proxy_url", settings.proxy_url, limits.url_len, TextLayout::Name));
  TRY(check_text("caller_id", caller_id, limits.short_field_len, TextLayout::Name));
  TRY(check_text("agent_id", settings.agent_id, limits.short_field_len));
  TRY(check_text("model", settings.model, limits.short_field_len));
  TRY(check_text("language", settings.language, limits.short_field_len));
  TRY(check_text("api_key", settings.api_key, limits.short_field_len));
  TRY(check_text("backend", settings.backend, limits.short_field_len));
  for (size_t i = 0;
       const core::ToolDeclaration& tool : settings.tools.value_or(std::vector<core::ToolDeclaration>())) {
    TRY(check_text(fmt::format("tools[{}].name", i), tool.name, limits.short_field_len));
    TRY(check_text(fmt::format("tools[{}].description", i), tool.description, limits.objectives_len,
                   TextLayout::Prose));
    TRY(store::check_json_texts(fmt::format("tools[{}].parameters", i), tool.parameters));
    ++i;
  }
  if (!settings.audio) return {};
  TRY(check_text("audio.background_noise", settings.audio->background_noise, limits.short_field_len));
  return check_text("audio.activity_noise", settings.audio->activity_noise, limits.short_field_len);
}

CallResult<> check_proxy_tools(const std::vector<std::string>& names, size_t limit) {
  if (names.size() > limit) return invalid("proxy_tools has {} entries, at most {} allowed", names.size(), limit);
  for (const std::string& name : names) {
    if (!core::is_safe_id(name)) return invalid("proxy_tools entry '{}' {}", name, safe_id_rule);
  }
  return {};
}

CallResult<> check_builtin_tools(const std::vector<std::string>& names) {
  if (names.size() > max_builtin_tools) {
    return invalid("builtin_tools has {} entries, at most {} allowed", names.size(), max_builtin_tools);
  }
  std::set<std::string_view> seen;
  for (const std::string& name : names) {
    if (!is_builtin_tool(name))
      return invalid("unknown built-in tool '{}' (supported: 'end_call', 'transfer_call')", name);
    if (!seen.insert(name).second) return invalid("duplicate built-in tool '{}' in builtin_tools", name);
  }
  return {};
}

bool is_valid_destination(std::string_view text) {
  text = base::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  return base::is_all_digits(text) && text.size() >= 3 && text.size() <= 15;
}

CallResult<> validate_audio_config(const core::AudioConfig& audio) {
  for (const auto& [name, gain] :
       {std::pair{"background_gain", audio.background_gain}, {"activity_gain", audio.activity_gain}}) {
    if (gain && !(*gain >= 0 && *gain <= 1)) return invalid("audio.{} must be a finite gain in [0.0, 1.0]", name);
  }
  for (const auto& [name, id] :
       {std::pair{"background_noise", audio.background_noise}, {"activity_noise", audio.activity_noise}}) {
    if (id && !base::non_blank(id)) return invalid("audio.{} must not be empty", name);
  }
  return {};
}

}  // namespace

bool is_supported_backend(std::string_view name) {
  return base::equals_ignore_case(name, "openai") || base::equals_ignore_case(name, "gemini");
}

bool is_builtin_tool(std::string_view name) {
  return name == "end_call" || name == "transfer_call";
}

CallResult<> validate_call_request(const CallRequest& request, const core::PayloadLimits& limits) {
  if (!base::non_blank(request.call_id)) return invalid("call_id is required");
  if (!core::is_safe_id(request.call_id)) return invalid("call_id {}", safe_id_rule);
  TRY(check_texts(request, request.caller_id, limits));
  TRY(store::check_text("trunk", request.trunk, limits.short_field_len, store::TextLayout::Name));
  // It goes into the From header, read as the dial path will read it, so that a bad one is told now and not at dial
  // time as a failed call.
  if (const auto caller = legs::dialled_number(request.caller_id.value_or("")); !caller) {
    return invalid("caller_id is not a number: {}", caller.error().to_string());
  }
  if (request.proxy_tools) TRY(check_proxy_tools(*request.proxy_tools, limits.proxy_tools));
  if (request.builtin_tools) TRY(check_builtin_tools(*request.builtin_tools));
  // Stored and shown as written, while the rule below reads it trimmed: a line break at its end would pass unseen.
  TRY(store::check_text("destination", request.destination, std::numeric_limits<size_t>::max(),
                        store::TextLayout::Name));
  if (!is_valid_destination(request.destination)) {
    return invalid("destination '{}' is not a valid E.164 number or extension", request.destination);
  }
  if (request.retry_policy) return invalid("retry_policy removed: one POST = one attempt (re-POST to retry)");
  if (const auto backend = base::non_blank(request.backend); backend && !is_supported_backend(*backend)) {
    return invalid("backend '{}' is not supported", *backend);
  }
  if (request.audio) TRY(validate_audio_config(*request.audio));
  if (base::non_blank(request.api_key) && !has_agent(request)) {
    return invalid("api_key requires an AI context (objectives, first_message or proxy_url)");
  }
  return {};
}

CallResult<> validate_webhook_answer(const store::WebhookResponse& answer, const core::PayloadLimits& limits) {
  TRY(check_texts(answer, std::nullopt, limits));
  if (answer.proxy_tools) TRY(check_proxy_tools(*answer.proxy_tools, limits.proxy_tools));
  if (answer.audio) TRY(validate_audio_config(*answer.audio));
  return {};
}

}  // namespace kelvaron::call
