#include "call/request_validation.h"

#include <set>

#include "base/text.h"
#include "core/safe_id.h"
#include "legs/outbound.h"

namespace kelvaron::call {
namespace {

using store::CallRequest;
using store::CallResult;

constexpr std::string_view safe_id_rule = "must match [A-Za-z0-9._-], no leading dot, no '..', at most 128 chars";

template <class... Arguments>
auto invalid(fmt::format_string<Arguments...> text, Arguments&&... arguments) {
  return fail(store::CallError::validation(fmt::format(text, std::forward<Arguments>(arguments)...)));
}

CallResult<> check_max_len(std::string_view field, const std::optional<std::string>& text, size_t limit) {
  if (text && text->size() > limit)
    return invalid("{} exceeds maximum length ({} > {} bytes)", field, text->size(), limit);
  return {};
}

CallResult<> check_lengths(const CallRequest& request, const core::PayloadLimits& limits) {
  TRY(check_max_len("objectives", request.objectives, limits.objectives_len));
  TRY(check_max_len("first_message", request.first_message, limits.first_message_len));
  TRY(check_max_len("callback_url", request.callback_url, limits.url_len));
  TRY(check_max_len("proxy_url", request.proxy_url, limits.url_len));
  TRY(check_max_len("caller_id", request.caller_id, limits.short_field_len));
  TRY(check_max_len("agent_id", request.agent_id, limits.short_field_len));
  TRY(check_max_len("model", request.model, limits.short_field_len));
  return check_max_len("language", request.language, limits.short_field_len);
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
  TRY(check_lengths(request, limits));
  // It goes into the From header, read as the dial path will read it, so that a bad one is told now and not at dial
  // time as a failed call.
  if (base::has_control_character(request.caller_id.value_or("")))
    return invalid("caller_id must not contain control characters");
  if (const auto caller = legs::dialled_number(request.caller_id.value_or("")); !caller) {
    return invalid("caller_id is not a number: {}", caller.error().to_string());
  }
  if (request.proxy_tools) TRY(check_proxy_tools(*request.proxy_tools, limits.proxy_tools));
  if (request.builtin_tools) TRY(check_builtin_tools(*request.builtin_tools));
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

}  // namespace kelvaron::call
