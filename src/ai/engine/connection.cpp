#include "ai/engine/connection.h"

#include "ai/engine/message_reading.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

namespace kelvaron::ai {
namespace {

using runtime::Receiver;
using runtime::Sender;

constexpr size_t writer_capacity = 100;
constexpr size_t server_event_capacity = 256;

/// How long the last messages of a session may take to leave. An open connection is billed.
constexpr Duration flush_limit = 1s;

Task<> ws_read_loop(net::WebSocket* socket, const Dialect* dialect, runtime::Flag setup_confirmed,
                    Sender<ServerEvent> server_events) {
  while (const auto message = co_await socket->receive()) {
    ServerEvents events;
    if (message->size() <= longest_message_read_inline) {
      events = read_server_message(*dialect, *message);
    } else {
      events = co_await read_server_message_aside(dialect, *message);
    }
    if (!setup_confirmed.is_set() && dialect->confirms_setup(*message, events)) setup_confirmed.set();
    bool spoken = false;
    for (ServerEvent& event : events) {
      // Each piece of a long speech in a turn of its own, as if it had come in a message of its own.
      const bool speech = std::holds_alternative<server::Audio>(event);
      if (speech && std::exchange(spoken, true)) co_await NextTurn();
      if (!co_await server_events.send(std::move(event))) co_return;
    }
  }
}

Task<> ws_write_loop(net::WebSocket* socket, Receiver<std::string> messages) {
  while (auto message = co_await messages.recv()) {
    if (!co_await socket->send(std::move(*message))) co_return;
  }
}

Task<> flush_time_spent(Sender<ServerEvent> server_events) {
  co_await server_events.closed();
  co_await runtime::sleep_for(flush_limit);
}

Task<> ws_io_supervisor(net::WebSocket socket, const Dialect* dialect, runtime::Flag setup_confirmed,
                        Sender<ServerEvent> server_events, Receiver<std::string> messages) {
  co_await runtime::select(ws_read_loop(&socket, dialect, setup_confirmed, server_events),
                           ws_write_loop(&socket, std::move(messages)), flush_time_spent(server_events));
}

}  // namespace

Connection start_connection(net::WebSocket socket, const Dialect& dialect) {
  auto [writer, messages] = runtime::channel<std::string>(writer_capacity);
  auto [event_sender, server_events] = runtime::channel<ServerEvent>(server_event_capacity);
  Connection connection{.writer = std::move(writer), .server_events = std::move(server_events)};
  runtime::spawn(ws_io_supervisor(std::move(socket), &dialect, connection.setup_confirmed, std::move(event_sender),
                                  std::move(messages)));
  return connection;
}

}  // namespace kelvaron::ai
