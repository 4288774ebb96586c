#include "support/fake_websocket_server.h"

#include <openssl/sha.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "support/fake_web_server.h"

namespace kelvaron::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Opcode = FakeWebSocket::Opcode;

// RFC 6455 §5.2.
constexpr uint8_t final_bit = 0x80;
constexpr uint8_t mask_bit = 0x80;
constexpr size_t mask_size = 4;

std::string frame_of(std::string_view payload, Opcode opcode) {
  const size_t size = payload.size();
  const int length_bytes = size < 126 ? 0 : size < 65536 ? 2 : 8;
  std::string frame{static_cast<char>(final_bit | std::to_underlying(opcode)),
                    static_cast<char>(length_bytes == 0 ? size : 126 + length_bytes / 8)};
  for (int byte = length_bytes - 1; byte >= 0; --byte) frame += static_cast<char>(size >> (8 * byte));
  return frame.append(payload);
}

/// Unmasks the first frame where it lies and returns its payload, with which the frame ends. Nothing until it is whole.
std::optional<std::span<char>> unmask_frame(std::span<char> bytes) {
  size_t size = bytes[1] & ~mask_bit & 0xff;
  const size_t length_bytes = size < 126 ? 0 : size == 126 ? 2 : 8;
  const size_t header_size = 2 + length_bytes + mask_size;
  if (bytes.size() < header_size) return std::nullopt;
  if (length_bytes > 0) size = 0;
  for (const char byte : bytes.subspan(2, length_bytes)) size = size << 8 | static_cast<uint8_t>(byte);
  if (bytes.size() - header_size < size) return std::nullopt;
  char* const payload = bytes.data() + header_size;
  const char* const mask = payload - mask_size;
  for (size_t i = 0; i < size; ++i) payload[i] ^= mask[i % mask_size];
  return std::span(payload, size);
}

std::string accept_value(std::string_view key) {
  const std::string text = fmt::format("{}258EAFA5-E914-47DA-95CA-C5AB0DC85B11", key);
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest;
  SHA1(base::as_bytes(text).data(), text.size(), digest.data());
  return base::base64_encode(digest);
}

}  // namespace

// A connection shares this, so that a test may keep it longer than the server.
struct FakeWebSocketServer::State : std::enable_shared_from_this<State> {
  void accept_connections();

  asio::io_context io{1};
  std::optional<asio::ssl::context> tls;
  tcp::acceptor listener{io};
  uint16_t port = 0;
  Handler handler;
  std::set<std::shared_ptr<Connection>> connections;
  std::atomic<size_t> open = 0;
  std::thread thread;
};

class FakeWebSocketServer::Connection final : public FakeWebSocket, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<State> server, int descriptor)
      : server_(std::move(server)), socket_(server_->io, tcp::v4(), descriptor) {}

  void start() {
    socket_.set_option(tcp::no_delay(true));
    if (!server_->tls) return read();
    tls_.emplace(socket_, *server_->tls).async_handshake(asio::ssl::stream_base::server, then([this](size_t) {
                                                           const char* const name = SSL_get_servername(
                                                               tls_->native_handle(), TLSEXT_NAMETYPE_host_name);
                                                           request_.server_name = name != nullptr ? name : "";
                                                           read();
                                                         }));
  }

  void close() {
    if (closed_) return;
    socket_.close();
    repeat_timer_.cancel();
    hang_up_timer_.cancel();
    listener_ = nullptr;
    action_ = nullptr;
    --server_->open;
    closed_ = true;
    server_->connections.erase(shared_from_this());
  }

  const Request& request() const override { return request_; }
  bool is_closed() const override { return closed_; }

  void accept() override {
    write(fmt::format(
        "HTTP/1.1 101 Fake\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        accept_value(net::find_header(request_.headers, "Sec-WebSocket-Key").value_or(""))));
  }

  void refuse(int status) override { write(fmt::format("HTTP/1.1 {} Fake\r\nContent-Length: 0\r\n\r\n", status)); }
  void send(std::string_view payload, Opcode opcode) override { write(frame_of(payload, opcode)); }

  void stop_reading() override {
    later([this] {
      reading_ = false;
      watch_for_hang_up();
    });
  }

  void vanish() override {
    later([this] {
      vanishing_ = true;
      flush();
    });
  }

  void repeat(Duration period, std::function<void()> action) override {
    later([this, period, action = std::move(action)] {
      action_ = action;
      repeat_at(std::chrono::steady_clock::now(), period);
    });
  }

 private:
  /// A completion handler that goes on while the connection is sound, and otherwise ends it.
  struct Continuation {
    void operator()(error_code error, size_t size = 0) const {
      if (error && error != asio::error::operation_aborted) self->close();
      if (!error && !self->closed_) next(size);
    }

    std::shared_ptr<Connection> self;
    std::function<void(size_t)> next;
  };

  Continuation then(std::function<void(size_t)> next) { return {shared_from_this(), std::move(next)}; }

  template <class Action>
  void later(Action action) {
    if (closed_) return;
    asio::post(server_->io, [self = shared_from_this(), action = std::move(action)] {
      if (!self->closed_) action();
    });
  }

  void read() {
    const auto done = then([this](size_t size) {
      if (!reading_) return;
      received_.append(chunk_.data(), size);
      if (!listener_) take_request();
      if (listener_) take_frames();
      if (!closed_) read();
    });
    tls_ ? tls_->async_read_some(asio::buffer(chunk_), done) : socket_.async_read_some(asio::buffer(chunk_), done);
  }

  void take_request() {
    const size_t head_size = received_.find("\r\n\r\n");
    if (head_size == std::string::npos) return;
    FakeWebServer::Request head = parse_request_head(std::string_view(received_).substr(0, head_size));
    request_.target = std::move(head.target);
    request_.headers = std::move(head.headers);
    received_.erase(0, head_size + 4);
    listener_ = server_->handler(shared_from_this());
  }

  void take_frames() {
    while (received_.size() >= 2) {
      if ((received_[0] & 0xf0) != final_bit || (received_[1] & mask_bit) == 0) return close();
      const auto payload = unmask_frame(received_);
      if (!payload) return;
      listener_(static_cast<Opcode>(received_[0] & 0x0f), {payload->data(), payload->size()});
      received_.erase(0, payload->data() + payload->size() - received_.data());
    }
  }

  void write(std::string bytes) {
    later([this, bytes = std::move(bytes)] {
      queued_ += bytes;
      flush();
    });
  }

  void flush() {
    if (!writing_.empty()) return;
    if (queued_.empty()) return vanishing_ ? close() : void();
    writing_.swap(queued_);
    const auto done = then([this](size_t) {
      writing_.clear();
      flush();
    });
    tls_ ? asio::async_write(*tls_, asio::buffer(writing_), done)
         : asio::async_write(socket_, asio::buffer(writing_), done);
  }

  /// Without reading, only the socket's state can tell that the client has gone.
  void watch_for_hang_up() {
    pollfd state{.fd = socket_.native_handle(), .events = POLLRDHUP};
    if (poll(&state, 1, 0) > 0) return close();
    hang_up_timer_.expires_after(5ms);
    hang_up_timer_.async_wait(then([this](size_t) { watch_for_hang_up(); }));
  }

  void repeat_at(Instant when, Duration period) {
    repeat_timer_.expires_at(when);
    repeat_timer_.async_wait(then([this, when, period](size_t) {
      if (repeat_timer_.expiry() != when) return;
      action_();
      repeat_at(when + period, period);
    }));
  }

  std::shared_ptr<State> server_;
  Request request_;  // Fixed before another thread can see the connection.
  std::atomic<bool> closed_ = false;

  // Owned by the server's thread.
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer repeat_timer_{server_->io};
  asio::steady_timer hang_up_timer_{server_->io};
  Listener listener_;
  std::function<void()> action_;
  std::array<char, 8192> chunk_;
  std::string received_;
  std::string queued_;
  std::string writing_;
  bool reading_ = true;
  bool vanishing_ = false;
};

// By hand, because Asio would accept without close-on-exec, and a test's child process would keep the socket open.
void FakeWebSocketServer::State::accept_connections() {
  listener.async_wait(tcp::acceptor::wait_read, [this](error_code error) {
    if (error || !listener.is_open()) return;
    for (int accepted = 0; (accepted = accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ++open;
      (*connections.insert(std::make_shared<Connection>(shared_from_this(), accepted)).first)->start();
    }
    accept_connections();
  });
}

FakeWebSocketServer::FakeWebSocketServer(std::optional<Certificate> tls, Handler handler)
    : state_(std::make_shared<State>()) {
  if (tls) {
    asio::ssl::context& context = state_->tls.emplace(asio::ssl::context::tls_server);
    context.use_certificate_file(certificate_file(*tls), asio::ssl::context::pem);
    context.use_private_key_file(certificate_file(*tls), asio::ssl::context::pem);
  }
  auto [listener, port] = listen_on_loopback();
  state_->listener.assign(tcp::v4(), listener.release());
  state_->listener.non_blocking(true);
  state_->port = port;
  state_->handler = std::move(handler);
  state_->accept_connections();
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeWebSocketServer::~FakeWebSocketServer() {
  asio::post(state_->io, [state = state_.get()] {
    state->listener.close();
    for (const auto& connection : std::set(state->connections)) connection->close();
  });
  state_->thread.join();
}

uint16_t FakeWebSocketServer::port() const {
  return state_->port;
}

std::string FakeWebSocketServer::url(std::string_view target) const {
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "wss" : "ws", state_->port, target);
}

size_t FakeWebSocketServer::open_connections() const {
  return state_->open;
}

}  // namespace kelvaron::test
