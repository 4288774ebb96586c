#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <optional>

#include "base/result.h"
#include "net/address.h"
#include "runtime/task.h"

namespace kelvaron::net {

/// An outgoing TCP connection that may have TLS on it, as one Asio stream type, so that the protocol above is compiled
/// once. Private to this folder.
class ClientStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  using ErrorCode = boost::system::error_code;

  explicit ClientStream(boost::asio::io_context& io) : transport_(std::make_shared<Transport>(io)) {}

  /// May be tried again with another address.
  Task<Result<>> connect(SocketAddress address);
  Task<Result<>> prepare_tls(std::string host);
  Task<Result<>> shake_hands();

  /// Ends the connection now, and with it every pending operation.
  void close();

  executor_type get_executor() { return transport_->socket.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (transport_->tls) {
      transport_->tls->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      transport_->socket.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (transport_->tls) {
      transport_->tls->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      transport_->socket.async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

  /// How Beast closes a stream. Nothing more is awaited from a peer that has said goodbye or broken the protocol.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type /*role*/, ClientStream& stream, Handler&& handler) {
    stream.close();
    boost::asio::post(stream.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), ErrorCode()));
  }
  friend void beast_close_socket(ClientStream& stream) { stream.close(); }

 private:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;

  // Shared with the handlers of the opening steps, which may run after the stream has gone.
  struct Transport {
    explicit Transport(boost::asio::io_context& io) : socket(io) {}

    Socket socket;
    std::optional<boost::asio::ssl::stream<Socket&>> tls;
  };

  std::shared_ptr<Transport> transport_;
};

}  // namespace kelvaron::net
