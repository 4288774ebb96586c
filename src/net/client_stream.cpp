#include "net/client_stream.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "net/completion.h"
#include "runtime/blocking.h"

namespace kelvaron::net {
namespace {

namespace asio = boost::asio;

asio::ssl::context new_tls_context() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_default_verify_paths();
  context.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

/// One for the process. The first call reads every CA certificate of the system, so it must not run on a loop.
Result<asio::ssl::context*> tls_context() {
  try {
    static asio::ssl::context context = new_tls_context();
    return &context;
  } catch (const boost::system::system_error& error) {
    return fail(base::Error(error.code().message()));
  }
}

bool expect_host(SSL* session, const std::string& host) {
  if (SSL_set1_host(session, host.c_str()) != 1) return false;
  // An address is no server name (RFC 6066 §3).
  return IpAddress::parse(host) || SSL_set_tlsext_host_name(session, host.c_str()) == 1;
}

}  // namespace

Task<Result<>> ClientStream::connect(SocketAddress address) {
  close();
  Socket& socket = transport_->socket;
  const asio::ip::tcp::endpoint peer(asio::ip::make_address(address.ip.to_string()), address.port);
  // Asio would open the socket without close-on-exec, and a child process could then keep the connection alive.
  const int descriptor = ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) co_return fail(base::os_error());
  ErrorCode error;
  if (socket.assign(peer.protocol(), descriptor, error)) ::close(descriptor);
  if (!error) error = socket.set_option(asio::ip::tcp::no_delay(true), error);
  if (!error)
    error = co_await completion_of(transport_, [&](auto done) { socket.async_connect(peer, std::move(done)); });
  if (error) co_return fail(base::os_error(error.value()));
  co_return {};
}

Task<Result<>> ClientStream::prepare_tls(std::string host) {
  CO_TRY_ASSIGN(asio::ssl::context* const context, co_await runtime::run_blocking(tls_context));
  auto& tls = transport_->tls.emplace(transport_->socket, *context);
  if (!expect_host(tls.native_handle(), host)) co_return fail(base::Error("unusable host name"));
  co_return {};
}

Task<Result<>> ClientStream::shake_hands() {
  auto& tls = *transport_->tls;
  const ErrorCode error = co_await completion_of(
      transport_, [&](auto done) { tls.async_handshake(asio::ssl::stream_base::client, std::move(done)); });
  if (!error) co_return {};
  const long verdict = SSL_get_verify_result(tls.native_handle());
  if (verdict == X509_V_OK) co_return fail(base::Error(error.message()));
  co_return fail(base::Error(fmt::format("{}: {}", error.message(), X509_verify_cert_error_string(verdict))));
}

void ClientStream::close() {
  Socket& socket = transport_->socket;
  if (!socket.is_open()) return;
  ErrorCode ignored;
  // A FIN would queue behind bytes that the peer is not taking, and the connection would stay up for minutes.
  if (int unsent = 0; ioctl(socket.native_handle(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0) {
    ignored = socket.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  ignored = socket.close(ignored);
}

}  // namespace kelvaron::net
