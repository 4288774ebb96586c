#include "firewall/firewall_error.h"

namespace kelvaron::firewall {

FirewallError FirewallError::unsupported_platform(std::string_view platform) {
  return {Kind::UnsupportedPlatform,
          fmt::format("nftables dynamic firewall is only supported on Linux (current platform: {})", platform),
          fmt::format("UnsupportedPlatform({})", base::quoted(platform))};
}

FirewallError FirewallError::nft_not_found(std::string_view detail) {
  return {Kind::NftNotFound, fmt::format("nft executable not found or inaccessible: {}", detail),
          fmt::format("NftNotFound({})", base::quoted(detail))};
}

FirewallError FirewallError::invalid_port(uint16_t port, std::string_view reason) {
  return {Kind::InvalidPort, fmt::format("invalid port {}: {}", port, reason),
          fmt::format("InvalidPort {{ port: {}, reason: {} }}", port, base::quoted(reason))};
}

FirewallError FirewallError::command_failed(std::string_view detail) {
  return {Kind::CommandFailed, fmt::format("firewall update command failed: {}", detail),
          fmt::format("CommandFailed({})", base::quoted(detail))};
}

FirewallError FirewallError::worker_closed() {
  return {Kind::WorkerClosed, "firewall worker channel closed", "WorkerClosed"};
}

FirewallError FirewallError::timeout(Duration limit) {
  const std::string text = base::duration_text(limit);
  return {Kind::Timeout, fmt::format("firewall operation timed out after {}", text), fmt::format("Timeout({})", text)};
}

FirewallError FirewallError::config(std::string_view detail) {
  return {Kind::Config, fmt::format("firewall configuration error: {}", detail),
          fmt::format("Config({})", base::quoted(detail))};
}

}  // namespace kelvaron::firewall
