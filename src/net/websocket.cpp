#include "net/websocket.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/client_stream.h"
#include "net/completion.h"
#include "net/http_status.h"
#include "runtime/loop.h"

namespace kelvaron::net {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;

/// A read buffer that an unusual message has grown beyond this is given back.
constexpr size_t max_idle_buffer = 32 * 1024;

/// A larger message ends the connection. The services echo a session's set-up, which may hold 2 MiB of tool
/// declarations, so the bound is well above that and far below what a service could make a call cost.
constexpr size_t max_message_bytes = 16 << 20;

using Opening = Result<void, WebSocketError>;

Opening as_step(WebSocketError::Kind kind, const Result<>& outcome) {
  if (outcome) return {};
  return fail(WebSocketError{kind, outcome.error().to_string()});
}

Opening check_headers(const HttpHeaders& headers) {
  constexpr size_t max_value = 16 * 1024;  // Beast throws at 64 KiB, and no server takes as much.
  for (const auto& [name, value] : headers) {
    if (value.size() > max_value || base::has_control_character(value)) {
      return fail(WebSocketError{WebSocketError::Kind::Request, fmt::format("invalid value of header {}", name)});
    }
  }
  return {};
}

}  // namespace

// A read or write that the task stops waiting for stays pending. The completion handlers share the state because they
// may run after the WebSocket has gone.
struct WebSocket::State : std::enable_shared_from_this<State> {
  enum class Reading { Idle, Pending, Complete, Ended };

  Task<Opening> connect_to_any(std::vector<SocketAddress> addresses) {
    std::string last_error;
    for (const SocketAddress& address : addresses) {
      const Result<> connected = co_await stream.next_layer().connect(address);
      if (connected) co_return {};
      last_error = fmt::format("{}: {}", address, connected.error());
    }
    co_return fail(WebSocketError{WebSocketError::Kind::Tcp, std::move(last_error)});
  }

  Task<Opening> upgrade(Request request) {
    stream.auto_fragment(false);
    stream.read_message_max(max_message_bytes);
    stream.set_option(
        beast::websocket::stream_base::decorator([headers = request.headers](beast::websocket::request_type& message) {
          message.erase(beast::http::field::user_agent);
          message.set(beast::http::field::connection, "Upgrade");
          for (const auto& [name, value] : headers) message.set(name, value);
        }));
    const auto response = std::make_shared<beast::websocket::response_type>();
    const error_code error = co_await completion_of(shared_from_this(), [&](auto done) {
      stream.async_handshake(*response, request.host, request.target,
                             [response, done = std::move(done)](error_code outcome) mutable { done(outcome); });
    });
    if (!error) co_return {};
    const bool declined = error == beast::websocket::error::upgrade_declined;
    co_return fail(WebSocketError{WebSocketError::Kind::Handshake,
                                  declined ? "HTTP " + status_text(response->result_int()) : error.message()});
  }

  void start_read() {
    incoming.clear();
    if (incoming.capacity() > max_idle_buffer) incoming.shrink_to_fit();
    reading = Reading::Pending;
    stream.async_read(incoming, [self = shared_from_this()](error_code error, size_t /*size*/) {
      self->reading = error ? Reading::Ended : Reading::Complete;
      self->read_done.wake_all();
    });
  }

  void start_write(std::string text) {
    outgoing = std::move(text);
    writing = true;
    stream.async_write(boost::asio::buffer(outgoing), [self = shared_from_this()](error_code error, size_t /*size*/) {
      self->writing = false;
      self->write_failed = static_cast<bool>(error);
      self->write_done.wake_all();
    });
  }

  beast::websocket::stream<ClientStream, /*deflateSupported=*/false> stream{runtime::Loop::current().io()};
  beast::flat_buffer incoming;
  Reading reading = Reading::Idle;
  runtime::WaitQueue read_done;
  std::string outgoing;
  bool writing = false;
  bool write_failed = false;
  runtime::WaitQueue write_done;
};

Task<Result<WebSocket, WebSocketError>> WebSocket::connect(Request request) {
  WebSocket socket(std::make_shared<State>());
  State& state = *socket.state_;
  CO_TRY(co_await state.connect_to_any(request.addresses));
  if (request.tls) {
    CO_TRY(as_step(WebSocketError::Kind::TlsSetup, co_await state.stream.next_layer().prepare_tls(request.host)));
    CO_TRY(as_step(WebSocketError::Kind::TlsHandshake, co_await state.stream.next_layer().shake_hands()));
  }
  CO_TRY(check_headers(request.headers));
  CO_TRY(co_await state.upgrade(std::move(request)));
  co_return socket;
}

WebSocket::~WebSocket() {
  if (state_) state_->stream.next_layer().close();
}

std::optional<std::optional<std::string_view>> WebSocket::Receive::poll() {
  using enum State::Reading;
  if (state_.reading == Ended) return std::make_optional(std::optional<std::string_view>());
  if (state_.reading == Complete) {
    state_.reading = Idle;
    return std::string_view(static_cast<const char*>(state_.incoming.data().data()), state_.incoming.size());
  }
  if (state_.reading == Idle) state_.start_read();
  if (!subscription_) subscription_.join(state_.read_done, runtime::Waker::current());
  return std::nullopt;
}

std::optional<bool> WebSocket::Send::poll() {
  if (!state_.writing) {
    if (state_.write_failed || !text_) return !state_.write_failed;
    state_.start_write(*std::exchange(text_, std::nullopt));
  }
  if (!subscription_) subscription_.join(state_.write_done, runtime::Waker::current());
  return std::nullopt;
}

}  // namespace kelvaron::net
