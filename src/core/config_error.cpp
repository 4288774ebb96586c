#include "core/config_error.h"

namespace kelvaron::core {

ConfigError ConfigError::not_found(const std::vector<std::string>& paths) {
  std::string list;
  for (const std::string& path : paths) list += (list.empty() ? "" : ", ") + base::quoted(path);
  return {Kind::NotFound, fmt::format("config file not found (tried: [{}])", list)};
}

ConfigError ConfigError::read(std::string_view path, const base::Error& source) {
  return {Kind::Read, source.context(fmt::format("failed to read config file '{}': {}", path, source))};
}

ConfigError ConfigError::parse(std::string_view message, std::string_view span) {
  return {Kind::Parse, fmt::format("TOML parse error at {}: {}", span, message)};
}

ConfigError ConfigError::missing_env_var(std::string_view name) {
  return {Kind::MissingEnvVar,
          fmt::format("environment variable '{}' required by config interpolation is not set", name)};
}

ConfigError ConfigError::invalid_rtp_port_range(std::string_view value, std::string_view reason) {
  return {Kind::InvalidRtpPortRange, fmt::format("invalid rtp_port_range '{}': {}", value, reason)};
}

ConfigError ConfigError::validation(std::string_view text) {
  return {Kind::Validation, fmt::format("invalid configuration: {}", text)};
}

}  // namespace kelvaron::core
