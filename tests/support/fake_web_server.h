#pragma once

#include <functional>
#include <thread>

#include "base/file.h"
#include "base/guarded.h"
#include "net/http_message.h"
#include "runtime/flag.h"

namespace kelvaron::test {

/// A client's web server on loopback: callback receiver, webhook or tool server. Each connection has a thread of its
/// own and serves one request, so a handler may block.
class FakeWebServer {
 public:
  struct Request {
    std::string method;
    std::string target;  ///< Path and query, as sent.
    net::HttpHeaders headers;
    std::string body;
  };

  struct Response {
    int status = 200;
    std::string body;
    net::HttpHeaders headers;
    std::optional<runtime::Flag> hold_until;  ///< Answers only once this is set; never, if the server stops first.
    bool hang_up = false;                     ///< Closes the connection instead of answering.
    bool close_delimited = false;             ///< No Content-Length: the body ends where the connection does.
  };

  using Handler = std::function<Response(const Request&)>;

  /// Without a handler every request gets an empty 200.
  explicit FakeWebServer(Handler handler = {});
  ~FakeWebServer();

  [[nodiscard]] std::string url(std::string_view target = "") const;

  /// Waits for the oldest request that this has not yet returned. A request is seen before it is answered.
  Request next_request();
  [[nodiscard]] std::vector<Request> requests() const { return requests_.copy(); }

 private:
  void accept_connections();
  void serve(int connection);

  Handler handler_;
  base::FileDescriptor listener_;
  uint16_t port_ = 0;
  runtime::Flag stopping_;
  base::Guarded<std::vector<Request>> requests_;
  size_t returned_ = 0;
  std::thread acceptor_;
};

/// The request line and the headers, without the blank line after them.
FakeWebServer::Request parse_request_head(std::string_view head);

/// A TCP listener on a free loopback port.
std::pair<base::FileDescriptor, uint16_t> listen_on_loopback();

/// An http URL at which connections are refused.
std::string unreachable_url();

}  // namespace kelvaron::test
