#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ai/ai_error.h"
#include "net/websocket.h"

namespace kelvaron::ai {

/// Connects over IPv4. An empty `bearer_key` sends no Authorization header. Has no time limit of its own.
Task<AiResult<net::WebSocket>> connect_ai_websocket(std::string url, std::string bearer_key);

/// Audio and keys may travel in the clear only to loopback, private and link-local addresses.
[[nodiscard]] Result<> check_websocket_target(std::string_view scheme, std::string_view host,
                                              std::span<const net::IpAddress> addresses);

}  // namespace kelvaron::ai
