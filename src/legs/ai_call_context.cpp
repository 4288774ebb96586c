#include "legs/ai_call_context.h"

namespace kelvaron::legs {

ai::AiSessionRequest build_ai_session_request(std::string call_id, const AiCallContext& context, bool setup_fatal,
                                              std::optional<media::PlayoutClock> playout_clock) {
  std::optional<ai::ProxySettings> proxy;
  if (context.proxy_url) proxy = {*context.proxy_url, context.proxy_tools};
  return {.call_id = std::move(call_id),
          .api_key = context.api_key,
          .objectives = context.objectives,
          .first_message = context.first_message,
          .language = context.language,
          .proxy = std::move(proxy),
          .model = context.model,
          .builtin_tools = context.builtin_tools,
          .transfer = context.transfer,
          .dial_hosts = context.dial_hosts,
          .tools = context.tools,
          .playout_clock = std::move(playout_clock),
          .setup_fatal = setup_fatal,
          .arm_on_first_audio = setup_fatal};
}

}  // namespace kelvaron::legs
