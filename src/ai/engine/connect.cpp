#include "ai/engine/connect.h"

#include <algorithm>

#include "net/resolver.h"
#include "net/url.h"

namespace kelvaron::ai {
namespace {

auto connect_error(std::string detail) {
  return fail(AiError{AiError::Kind::Connect, std::move(detail)});
}

bool is_local(const net::IpAddress& address) {
  const uint8_t first = address.bytes()[0];
  const uint8_t second = address.bytes()[1];
  if (address.is_v6()) return address == net::IpAddress::parse("::1") || (first == 0xfe && (second & 0xc0) == 0x80);
  return first == 127 || first == 10 || (first == 172 && (second & 0xf0) == 16) || (first == 192 && second == 168) ||
         (first == 169 && second == 254);
}

Task<AiResult<std::vector<net::IpAddress>>> resolve_ipv4(std::string host, uint16_t port) {
  const std::string name = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
  auto addresses = co_await net::resolve(name, Duration::max());
  if (!addresses) co_return connect_error(fmt::format("résolution {}:{}: {}", host, port, addresses.error()));
  std::erase_if(*addresses, std::mem_fn(&net::IpAddress::is_v6));
  if (addresses->empty()) co_return connect_error("aucune adresse IPv4 pour " + host);
  co_return std::move(*addresses);
}

std::string describe(const net::WebSocketError& error, std::string_view host) {
  switch (error.kind) {
    case net::WebSocketError::Kind::Tcp:
      return fmt::format("aucune adresse IPv4 joignable pour {} (TCP {})", host, error.detail);
    case net::WebSocketError::Kind::TlsSetup:
      return "init TLS: " + error.detail;
    case net::WebSocketError::Kind::TlsHandshake:
      return "handshake TLS: " + error.detail;
    case net::WebSocketError::Kind::Request:
      return "requête handshake: " + error.detail;
    case net::WebSocketError::Kind::Handshake:
      return "handshake websocket: " + error.detail;
  }
  std::unreachable();
}

}  // namespace

Task<AiResult<net::WebSocket>> connect_ai_websocket(std::string url, std::string bearer_key) {
  const auto parsed = net::Url::parse(url);
  if (!parsed) co_return connect_error(fmt::format("URL invalide: {}", parsed.error()));
  const auto& [scheme, host, explicit_port, target] = *parsed;
  if (host.empty()) co_return connect_error("hôte absent de l'URL");
  const uint16_t port = explicit_port.value_or(scheme == "ws" ? 80 : 443);

  CO_TRY_ASSIGN(const auto addresses, co_await resolve_ipv4(host, port));
  const Result<> allowed = check_websocket_target(scheme, host, addresses);
  if (!allowed) co_return connect_error(allowed.error().to_string());

  net::WebSocket::Request request{.tls = scheme == "wss", .host = host, .target = target};
  for (const net::IpAddress& address : addresses) request.addresses.push_back({address, port});
  if (!bearer_key.empty()) request.headers.push_back({"Authorization", "Bearer " + bearer_key});
  auto socket = co_await net::WebSocket::connect(std::move(request));
  if (!socket) co_return connect_error(describe(socket.error(), host));
  co_return std::move(*socket);
}

Result<> check_websocket_target(std::string_view scheme, std::string_view host,
                                std::span<const net::IpAddress> addresses) {
  if (scheme == "wss") return {};
  if (scheme != "ws") {
    return fail(
        base::Error(fmt::format("schéma WebSocket non supporté : « {}:// » (attendu ws:// ou wss://)", scheme)));
  }
  if (!addresses.empty() && std::ranges::all_of(addresses, is_local)) return {};
  return fail(base::Error(
      fmt::format("ws:// en clair refusé vers « {} » : le transport non chiffré (audio + clé API en query) n'est "
                  "autorisé que vers loopback/RFC1918 pour la qualification locale. Utilise wss:// pour une cible "
                  "publique.",
                  host)));
}

}  // namespace kelvaron::ai
