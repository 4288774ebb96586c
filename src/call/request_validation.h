#pragma once

#include <string_view>

#include "core/payload_limits.h"
#include "store/call_error.h"
#include "store/call_request.h"

namespace kelvaron::call {

inline constexpr size_t max_builtin_tools = 8;

/// A Validation error that names the first rule the request breaks.
[[nodiscard]] store::CallResult<> validate_call_request(const store::CallRequest& request,
                                                        const core::PayloadLimits& limits);

/// What a route's webhook answers is held to what a request could ask: its texts, its proxy tools and its audio. Its
/// built-in tools and its backend have rules of their own.
[[nodiscard]] store::CallResult<> validate_webhook_answer(const store::WebhookResponse& answer,
                                                          const core::PayloadLimits& limits);

/// In any case; not trimmed.
[[nodiscard]] bool is_supported_backend(std::string_view name);
[[nodiscard]] bool is_builtin_tool(std::string_view name);

/// Whether a request, a webhook's answer or an inbound context asks for an AI agent. A call without one echoes.
template <class Settings>
[[nodiscard]] bool has_agent(const Settings& settings) {
  return settings.objectives || settings.first_message || settings.proxy_url;
}

}  // namespace kelvaron::call
