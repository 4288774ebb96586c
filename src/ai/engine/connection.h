#pragma once

#include <string>

#include "ai/engine/dialect.h"
#include "net/websocket.h"
#include "runtime/channel.h"
#include "runtime/flag.h"

namespace kelvaron::ai {

/// The session's hold on its WebSocket, which a task of its own reads and writes. When the socket ends, both queues
/// close. When this is dropped, the socket is closed once what is queued has been written, or soon after if the
/// service is not reading.
struct Connection {
  runtime::Sender<std::string> writer;
  runtime::Receiver<ServerEvent> server_events;  ///< While it is full the socket is not read.
  runtime::Flag setup_confirmed;
};

[[nodiscard]] Connection start_connection(net::WebSocket socket, const Dialect& dialect);

}  // namespace kelvaron::ai
