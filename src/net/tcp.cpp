#include "net/tcp.h"

#include <netinet/tcp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "runtime/flag.h"
#include "runtime/loop.h"

namespace kelvaron::net {
namespace {

constexpr size_t read_size = 16384;

void enable(int socket, int level, int option) {
  const int on = 1;
  setsockopt(socket, level, option, &on, sizeof on);
}

}  // namespace

struct WatchedSocket::Descriptor : boost::asio::posix::stream_descriptor {
  using basic_stream_descriptor::basic_stream_descriptor;
};

WatchedSocket::WatchedSocket(base::FileDescriptor socket)
    : descriptor_(std::make_unique<Descriptor>(runtime::Loop::current().io(), socket.get())) {
  socket.release();
}

WatchedSocket::WatchedSocket(WatchedSocket&&) noexcept = default;
WatchedSocket::~WatchedSocket() = default;

int WatchedSocket::get() const {
  return descriptor_->native_handle();
}

Task<> WatchedSocket::ready(Direction direction) {
  const runtime::Flag ready;
  descriptor_->async_wait(direction == Direction::Read ? Descriptor::wait_read : Descriptor::wait_write,
                          [ready](boost::system::error_code /*error*/) { ready.set(); });
  co_await ready.wait();
}

Result<TcpListener> TcpListener::bind(const SocketAddress& address) {
  sockaddr_storage storage{};
  auto* const native = reinterpret_cast<sockaddr*>(&storage);
  socklen_t length = address.to_native(storage);
  base::FileDescriptor socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return fail(base::os_error());
  enable(socket.get(), SOL_SOCKET, SO_REUSEADDR);
  enable(socket.get(), IPPROTO_TCP, TCP_NODELAY);  // Accepted sockets inherit it.
  if (::bind(socket.get(), native, length) != 0 || ::listen(socket.get(), SOMAXCONN) != 0 ||
      ::getsockname(socket.get(), native, &length) != 0) {
    return fail(base::os_error());
  }
  return TcpListener(std::move(socket), {address.ip, SocketAddress::from_native(native)->port});
}

Task<Result<AcceptedSocket>> TcpListener::accept() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    auto* const native = reinterpret_cast<sockaddr*>(&peer);
    base::FileDescriptor accepted(::accept4(socket_.get(), native, &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (accepted)
      co_return AcceptedSocket{std::move(accepted), SocketAddress::from_native(native).value_or(SocketAddress{})};
    if (errno != EAGAIN && errno != ECONNABORTED) co_return fail(base::os_error());
    co_await socket_.ready(WatchedSocket::Direction::Read);
  }
}

// Waiting first, even when data is there, keeps a peer that never stops sending from holding the loop.
Task<Result<size_t>> TcpStream::read_some(std::string* buffer) {
  for (;;) {
    co_await socket_.ready(WatchedSocket::Direction::Read);
    const size_t before = buffer->size();
    buffer->resize(before + read_size);
    const ssize_t count = ::recv(socket_.get(), buffer->data() + before, read_size, 0);
    const int code = errno;
    buffer->resize(before + std::max<ssize_t>(count, 0));
    if (count >= 0) co_return count;
    if (code != EAGAIN) co_return fail(base::os_error(code));
  }
}

Task<Result<size_t>> TcpStream::write_some(std::string_view bytes) {
  for (;;) {
    const ssize_t count = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count >= 0) co_return count;
    if (errno != EAGAIN) co_return fail(base::os_error());
    co_await socket_.ready(WatchedSocket::Direction::Write);
  }
}

void TcpStream::shutdown_write() {
  ::shutdown(socket_.get(), SHUT_WR);
}

}  // namespace kelvaron::net
