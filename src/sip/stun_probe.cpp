#include "sip/stun_probe.h"

#include "base/log.h"
#include "base/text.h"
#include "net/resolver.h"
#include "net/udp_socket.h"
#include "runtime/select.h"
#include "sip/stun.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view log_target = "kelvaron_sip::nat";
constexpr uint16_t default_stun_port = 3478;
constexpr Duration answer_window = 800ms;
constexpr size_t receive_buffer = 512;

/// IPv4 first; empty after a failure.
Task<std::vector<net::SocketAddress>> resolve_server(std::string stun_server) {
  std::vector<net::SocketAddress> servers;
  const auto name = net::HostPort::parse(base::trim(stun_server)).value_or(net::HostPort{.host = stun_server});
  auto found = co_await runtime::timeout(net::default_resolve_limit, net::resolve(name.host, Duration::max()));
  if (!found) {
    LOG_DEBUG(log_target, "STUN server resolution timed out", {"stun_server", stun_server});
  } else if (!*found) {
    LOG_DEBUG(log_target, "STUN server resolution failed", {"stun_server", stun_server}, {"error", found->error()});
  } else {
    for (const bool v6 : {false, true}) {
      for (const net::IpAddress& ip : **found) {
        if (ip.is_v6() == v6) servers.push_back({ip, name.port.value_or(default_stun_port)});
      }
    }
  }
  co_return servers;
}

std::optional<net::UdpSocket> bind_probe(const net::SocketAddress& local) {
  auto socket = net::UdpSocket::bind(local, receive_buffer);
  if (socket) return std::move(*socket);
  LOG_DEBUG(log_target, "STUN probe: bind failed", {"bind", local}, {"error", socket.error()});
  return std::nullopt;
}

Task<std::optional<net::SocketAddress>> ask(net::UdpSocket* socket, net::SocketAddress server) {
  StunTransactionId id;
  base::fill_random(id);
  if (const auto sent = socket->send_to(stun_binding_request(id), server); !sent) {
    LOG_DEBUG(log_target, "STUN send failed", {"dest", server}, {"error", sent.error()});
    co_return std::nullopt;
  }
  const Instant deadline = runtime::deadline_after(answer_window);
  while (const auto received = co_await runtime::timeout_at(deadline, socket->receive())) {
    if (!*received) {
      LOG_DEBUG(log_target, "STUN recv failed", {"dest", server}, {"error", received->error()});
      co_return std::nullopt;
    }
    if ((*received)->from != server) continue;
    if (const auto mapped = parse_stun_binding_response((*received)->bytes, id)) co_return mapped;
  }
  LOG_DEBUG(log_target, "STUN timed out", {"dest", server}, {"timeout_ms", base::whole_millis(answer_window)});
  co_return std::nullopt;
}

}  // namespace

Task<std::optional<net::SocketAddress>> probe_rtp_mapping(std::string stun_server, net::IpAddress bind_ip,
                                                          uint16_t local_port) {
  auto socket = bind_probe({bind_ip, local_port});
  if (!socket) co_return std::nullopt;
  co_return co_await probe_rtp_mapping(std::move(stun_server), &*socket);
}

Task<std::optional<net::SocketAddress>> probe_rtp_mapping(std::string stun_server, net::UdpSocket* socket) {
  const auto servers = co_await resolve_server(std::move(stun_server));
  if (servers.empty()) co_return std::nullopt;
  co_return co_await ask(socket, servers.front());
}

// A symmetric NAT maps one socket differently for each destination, which takes two server addresses to see. With
// only one, a changed port is the sign that is left.
Task<> check_symmetric_nat(std::string stun_server, net::IpAddress bind_ip) {
  const auto servers = co_await resolve_server(std::move(stun_server));
  auto socket = bind_probe({bind_ip, 0});
  if (servers.empty() || !socket) co_return;
  const auto first = co_await ask(&*socket, servers[0]);
  if (!first) co_return;

  std::optional<net::SocketAddress> second;
  if (servers.size() > 1 && servers[1].ip.is_v6() == servers[0].ip.is_v6()) second = co_await ask(&*socket, servers[1]);
  if (second && second != first) {
    LOG_WARN(log_target, "NAT: symmetric NAT detected; set daemon.public_ip and forward the SIP and RTP ports",
             {"first", *first}, {"second", *second});
  } else if (!second && first->port != socket->local_address().port) {
    LOG_WARN(log_target, "NAT: ports are not preserved, the NAT may be symmetric; calls may have one-way audio",
             {"local_port", socket->local_address().port}, {"mapped", *first});
  }
}

}  // namespace kelvaron::sip
