#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/time.h"
#include "net/http_message.h"
#include "support/certificates.h"

namespace kelvaron::test {

/// The server's end of one connection. Usable from any thread; what is asked is done in order, without waiting, and
/// not at all once the connection has ended.
class FakeWebSocket {
 public:
  enum class Opcode : uint8_t { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

  struct Request {
    std::string target;
    net::HttpHeaders headers;
    std::string server_name;  ///< Of the TLS handshake.
  };

  virtual ~FakeWebSocket() = default;

  [[nodiscard]] virtual const Request& request() const = 0;

  /// The two answers to the opening handshake.
  virtual void accept() = 0;
  virtual void refuse(int status) = 0;

  virtual void send(std::string_view payload, Opcode opcode) = 0;

  /// Leaves what arrives in the socket, until the client's writes block.
  virtual void stop_reading() = 0;

  /// Closes the socket without a close frame.
  virtual void vanish() = 0;

  /// Calls a function on the server's thread once a period of real time, in place of any earlier one.
  virtual void repeat(Duration period, std::function<void()> action) = 0;

  [[nodiscard]] virtual bool is_closed() const = 0;
};

/// A WebSocket server on loopback, with one thread for all its connections and no regard for the tests' clock. It
/// shares no code with the client under test, and drops one whose frames are not masked or not whole.
class FakeWebSocketServer {
 public:
  /// Takes each frame of one connection.
  using Listener = std::function<void(FakeWebSocket::Opcode, std::string_view payload)>;
  /// Takes each connection whose opening handshake awaits an answer. Both run on the server's thread.
  using Handler = std::function<Listener(const std::shared_ptr<FakeWebSocket>&)>;

  FakeWebSocketServer(std::optional<Certificate> tls, Handler handler);
  ~FakeWebSocketServer();

  [[nodiscard]] uint16_t port() const;
  [[nodiscard]] std::string url(std::string_view target) const;
  [[nodiscard]] size_t open_connections() const;

 private:
  class Connection;
  struct State;

  std::shared_ptr<State> state_;
};

}  // namespace kelvaron::test
