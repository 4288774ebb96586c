#include "core/config_loader.h"

#include <unordered_set>

#include "base/file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/config_document.h"
#include "core/did_pattern.h"
#include "core/transfer_policy.h"

namespace kelvaron::core {
namespace {

ConfigResult<std::string> locate_config() {
  std::vector<std::string> paths{"./config.toml", "/etc/kelvaron/config.toml"};
  if (const auto named = base::environment_variable("KELVARON_CONFIG")) paths = {*named};
  for (const std::string& path : paths) {
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) return path;
  }
  return fail(ConfigError::not_found(paths));
}

ConfigResult<> validate_firewall_config(const FirewallConfig& firewall) {
  const uint64_t timeout = firewall.active_port_timeout_secs;
  if (firewall.mode == FirewallMode::Disabled || (timeout >= 30 && timeout <= 3600)) return {};
  return fail(ConfigError::validation("firewall.active_port_timeout_secs must be between 30 and 3600 seconds"));
}

ConfigResult<> validate_transfer_config(const TransferConfig& transfer) {
  if (transfer.mode != "refer" && !transfer.is_hairpin()) {
    return fail(ConfigError::validation(
        fmt::format("unknown transfer.mode '{}' (only 'refer' and 'hairpin' are supported)", transfer.mode)));
  }
  TRY(TransferPolicy::from_config(transfer));
  return {};
}

ConfigResult<> validate_inbound_routes(const std::vector<InboundRouteConfig>& routes) {
  std::unordered_set<std::string> keys;
  for (const InboundRouteConfig& route : routes) {
    const auto pattern = DidPattern::parse(route.did);
    if (!pattern) return fail(ConfigError::validation(fmt::format("inbound_route: {}", pattern.error())));
    if (!keys.insert(pattern->to_string()).second) {
      return fail(ConfigError::validation(
          fmt::format("duplicate inbound_route did '{}' (same pattern after normalization)", base::trim(route.did))));
    }
  }
  return {};
}

}  // namespace

ConfigResult<Config> load_config() {
  TRY_ASSIGN(const std::string path, locate_config());
  const auto text = base::read_file(path);
  if (!text) return fail(ConfigError::read(path, text.error()));
  if (!base::is_valid_utf8(*text)) {
    return fail(ConfigError::read(path, base::Error("stream did not contain valid UTF-8")));
  }
  return parse_config(*text);
}

ConfigResult<Config> parse_config(std::string_view text) {
  TRY_ASSIGN(toml::table document, parse_document(text));
  TRY(interpolate_values(document));
  TRY_ASSIGN(Config config, convert_document(document));
  config.transfer.mode = std::string(base::trim(config.transfer.mode));
  TRY(parse_port_range(config.daemon.rtp_port_range));
  TRY(validate_firewall_config(config.firewall));
  TRY(validate_transfer_config(config.transfer));
  TRY(validate_inbound_routes(config.inbound_route));
  return config;
}

ConfigResult<PortRange> parse_port_range(std::string_view text) {
  const auto refuse = [&](std::string_view reason) { return fail(ConfigError::invalid_rtp_port_range(text, reason)); };
  const auto parse_port = [&](std::string_view part) -> ConfigResult<uint16_t> {
    if (const auto port = base::parse_integer<uint16_t>(base::trim(part))) return *port;
    return refuse(fmt::format("'{}' is not a valid u16", base::trim(part)));
  };
  const auto parts = base::split(text, '-');
  if (parts.size() != 2) return refuse("expected format 'start-end'");
  TRY_ASSIGN(const uint16_t start, parse_port(parts[0]));
  TRY_ASSIGN(const uint16_t end, parse_port(parts[1]));
  if (start >= end) return refuse(fmt::format("start ({}) must be less than end ({})", start, end));
  return PortRange{start, end};
}

}  // namespace kelvaron::core
