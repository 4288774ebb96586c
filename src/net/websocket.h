#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/address.h"
#include "net/http_message.h"
#include "runtime/task.h"

namespace kelvaron::net {

/// The step at which opening a connection failed. The detail holds neither the target nor a header's value.
struct WebSocketError {
  enum class Kind {
    Tcp,  ///< The detail is the last address tried and the system's text.
    TlsSetup,
    TlsHandshake,
    Request,
    Handshake,
  };

  Kind kind;
  std::string detail;
};

/// The client end of a WebSocket connection (RFC 6455), plain or over TLS. It belongs to the loop that opened it, where
/// one receive and one send may wait at the same time. Pings are answered while a receive waits.
///
/// Destroying it closes the socket at once, without a close frame, whatever the peer does.
class WebSocket {
  struct State;

 public:
  struct Request {
    std::vector<SocketAddress> addresses;  ///< Tried in turn.
    bool tls = false;                      ///< The certificate must be trusted by the system and name the host.
    std::string host;
    std::string target;
    HttpHeaders headers;  ///< Besides those that the handshake requires; no others are sent.
  };

  class [[nodiscard]] Receive {
   public:
    std::optional<std::optional<std::string_view>> poll();

   private:
    friend WebSocket;
    explicit Receive(State& state) : state_(state) {}

    State& state_;
    runtime::Subscription subscription_;
  };

  class [[nodiscard]] Send {
   public:
    std::optional<bool> poll();

   private:
    friend WebSocket;
    Send(State& state, std::string text) : state_(state), text_(std::move(text)) {}

    State& state_;
    std::optional<std::string> text_;  // Until its write has begun.
    runtime::Subscription subscription_;
  };

  /// Has no time limit of its own; giving up the wait closes the socket.
  static Task<Result<WebSocket, WebSocketError>> connect(Request request);

  WebSocket(WebSocket&&) noexcept = default;
  ~WebSocket();

  /// Source: the bytes of the next text or binary message, valid until the next receive; nothing once the connection
  /// has ended in any way. The socket is read only while a message is wanted.
  Receive receive() { return Receive(*state_); }

  /// Source: true once the text has gone out as one frame; false when the connection has ended.
  Send send(std::string text) { return {*state_, std::move(text)}; }

 private:
  explicit WebSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace kelvaron::net
