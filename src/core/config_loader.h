#pragma once

#include <cstdint>
#include <string_view>

#include "core/config.h"
#include "core/config_error.h"

namespace kelvaron::core {

/// Reads the file that KELVARON_CONFIG names, else ./config.toml, else /etc/kelvaron/config.toml.
[[nodiscard]] ConfigResult<Config> load_config();

/// Parses TOML, replaces each ${NAME} in its texts from the environment, and checks the result.
[[nodiscard]] ConfigResult<Config> parse_config(std::string_view text);

struct PortRange {
  uint16_t start;
  uint16_t end;  ///< Included, and above `start`.

  bool operator==(const PortRange&) const = default;
};

/// Reads "start-end".
[[nodiscard]] ConfigResult<PortRange> parse_port_range(std::string_view text);

}  // namespace kelvaron::core
