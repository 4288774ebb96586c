#include "support/fake_web_server.h"

#include <unistd.h>

#include <list>

#include "net/address.h"
#include "support/runtime_test.h"

namespace kelvaron::test {
namespace {

bool read_more(int connection, std::string& received) {
  std::array<char, 16384> buffer;
  const ssize_t count = read(connection, buffer.data(), buffer.size());
  if (count > 0) received.append(buffer.data(), count);
  return count > 0;
}

std::optional<FakeWebServer::Request> read_request(int connection) {
  std::string received;
  while (!received.contains("\r\n\r\n")) {
    if (!read_more(connection, received)) return std::nullopt;
  }
  const size_t head_size = received.find("\r\n\r\n");
  FakeWebServer::Request request = parse_request_head(std::string_view(received).substr(0, head_size));
  request.body = received.substr(head_size + 4);
  const auto length = base::parse_integer<size_t>(net::find_header(request.headers, "Content-Length").value_or("0"));
  while (request.body.size() < length.value()) {
    if (!read_more(connection, request.body)) return std::nullopt;
  }
  return request;
}

std::string response_text(const FakeWebServer::Response& response) {
  std::string text = fmt::format("HTTP/1.1 {} Fake\r\nConnection: close\r\n", response.status);
  if (!response.close_delimited && !net::find_header(response.headers, "Content-Length")) {
    text += fmt::format("Content-Length: {}\r\n", response.body.size());
  }
  for (const auto& [name, value] : response.headers) text += fmt::format("{}: {}\r\n", name, value);
  return text + "\r\n" + response.body;
}

}  // namespace

FakeWebServer::Request parse_request_head(std::string_view head) {
  const auto lines = base::split(head, '\n');
  const auto words = base::split(lines.front(), ' ');
  FakeWebServer::Request request{.method = std::string(words.at(0)), .target = std::string(words.at(1))};
  for (const std::string_view line : std::span(lines).subspan(1)) {
    const auto [name, value] = base::split_once(line, ':').value();
    request.headers.push_back({std::string(name), std::string(base::trim(value))});
  }
  return request;
}

std::pair<base::FileDescriptor, uint16_t> listen_on_loopback() {
  sockaddr_storage storage{};
  auto* const native = reinterpret_cast<sockaddr*>(&storage);
  socklen_t length = net::SocketAddress{net::IpAddress::loopback(), 0}.to_native(storage);
  base::FileDescriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(listener.get(), native, length) != 0 || listen(listener.get(), SOMAXCONN) != 0 ||
      getsockname(listener.get(), native, &length) != 0) {
    throw std::runtime_error(base::os_error_text());
  }
  return {std::move(listener), net::SocketAddress::from_native(native)->port};
}

std::string unreachable_url() {
  return "http://127.0.0.1:1";  // Below the ports that are handed out, so no other test can come to own it.
}

FakeWebServer::FakeWebServer(Handler handler) : handler_(std::move(handler)) {
  std::tie(listener_, port_) = listen_on_loopback();
  acceptor_ = std::thread(&FakeWebServer::accept_connections, this);
}

FakeWebServer::~FakeWebServer() {
  stopping_.set();
  shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
}

std::string FakeWebServer::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, target);
}

FakeWebServer::Request FakeWebServer::next_request() {
  if (!eventually([this] { return requests_.lock()->size() > returned_; })) {
    throw std::runtime_error("no request reached the web server");
  }
  return requests_.lock()->at(returned_++);
}

void FakeWebServer::accept_connections() {
  struct Connection {
    base::FileDescriptor socket;
    std::atomic<bool> served = false;
    std::jthread thread;
  };
  std::list<Connection> connections;
  while (!stopping_.is_set()) {
    base::FileDescriptor accepted(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) continue;
    connections.remove_if([](const Connection& connection) { return connection.served.load(); });
    Connection& connection = connections.emplace_back(std::move(accepted));
    connection.thread = std::jthread([this, &connection] {
      serve(connection.socket.get());
      shutdown(connection.socket.get(), SHUT_RDWR);
      connection.served = true;
    });
  }
  for (const Connection& connection : connections) shutdown(connection.socket.get(), SHUT_RDWR);
}

void FakeWebServer::serve(int connection) {
  const auto request = read_request(connection);
  if (!request) return;
  requests_.lock()->push_back(*request);
  const Response response = handler_ ? handler_(*request) : Response{};
  if (response.hold_until) runtime::wait_blocking(runtime::select(response.hold_until->wait(), stopping_.wait()));
  if (response.hang_up || stopping_.is_set()) return;
  const std::string text = response_text(response);
  send(connection, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace kelvaron::test
