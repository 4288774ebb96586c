#pragma once

#include <optional>
#include <string>

#include "core/config.h"
#include "core/payload_limits.h"
#include "net/http_client.h"
#include "store/call_request.h"

namespace kelvaron::call {

/// An offered call, as the trunk gave it.
struct InboundOffer {
  std::string call_id;
  std::string caller;  ///< May be empty.
  std::string did;
};

/// The agent that answers an inbound call, checked and ready for use. A static route's is in a webhook's form too.
struct InboundAgentContext : store::WebhookResponse {
  std::string trunk;  ///< The name under which the call is recorded.
};

/// The final response that the caller gets instead of an answer.
using SipRefusal = uint16_t;

/// Takes the agent from a static route, or asks the route's webhook for it, whose answer is held to `limits`.
Task<Result<InboundAgentContext, SipRefusal>> call_inbound_webhook(Duration webhook_timeout,
                                                                   net::HttpClient http_client, InboundOffer offer,
                                                                   std::optional<core::InboundRouteConfig> route,
                                                                   core::PayloadLimits limits);

}  // namespace kelvaron::call
