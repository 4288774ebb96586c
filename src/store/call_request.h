#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "core/audio_config.h"
#include "core/tool_declaration.h"

// Reading these records settles their form only. The controller checks what they hold.

namespace kelvaron::store {

/// The body of POST /calls.
struct CallRequest {
  std::string call_id;
  std::string destination;
  std::optional<std::string> trunk;
  std::optional<std::string> caller_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> backend;
  std::optional<std::string> model;
  std::optional<std::string> api_key;  ///< Of the AI service, for this call alone. Never stored.
  std::optional<std::string> language;
  std::optional<std::string> objectives;
  std::optional<std::string> first_message;
  std::optional<std::vector<core::ToolDeclaration>> tools;
  std::optional<std::string> proxy_url;
  std::optional<std::vector<std::string>> proxy_tools;
  std::optional<std::vector<std::string>> builtin_tools;
  std::optional<core::AudioConfig> audio;
  std::optional<uint64_t> rtp_timeout_secs;
  bool recording = false;
  std::optional<std::string> callback_url;
  std::optional<Json> retry_policy;  ///< Read only so that a request that relies on it can be refused.

  /// The text of the call's `payload` column: every member, with `api_key` null.
  [[nodiscard]] std::string to_stored_payload() const;

  bool operator==(const CallRequest&) const = default;
  static const base::JsonRecord& json_record();
};

/// The agent that an inbound route's webhook chooses for a call. Its members mean what those of CallRequest do.
struct WebhookResponse {
  std::optional<std::string> backend;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<uint64_t> rtp_timeout_secs;
  std::optional<std::string> agent_id;
  std::optional<std::string> language;
  std::optional<std::string> objectives;
  std::optional<std::string> first_message;
  std::optional<std::string> callback_url;
  std::optional<std::string> proxy_url;
  std::optional<std::vector<std::string>> proxy_tools;
  std::optional<std::vector<core::ToolDeclaration>> tools;
  std::optional<core::AudioConfig> audio;
  bool recording = false;
  std::optional<std::vector<std::string>> builtin_tools;

  bool operator==(const WebhookResponse&) const = default;
  static const base::JsonRecord& json_record();
};

[[nodiscard]] base::JsonResult<CallRequest> parse_call_request(std::string_view text);
[[nodiscard]] base::JsonResult<WebhookResponse> parse_webhook_response(std::string_view text);

}  // namespace kelvaron::store
