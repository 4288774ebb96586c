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
  [[nodiscard]] constexpr bool contains(uint16_t port) const { return port >= start && port <= end; }

  /// A call takes an even port for RTP and the odd one above it for RTCP.
  [[nodiscard]] constexpr size_t first_even_port() const { return start + start % 2; }
  [[nodiscard]] constexpr size_t pair_count() const { return start < end ? (end + 1 - first_even_port()) / 2 : 0; }

  uint16_t start;
  uint16_t end;  ///< Included, and above `start`.

  bool operator==(const PortRange&) const = default;
};

/// Reads "start-end".
[[nodiscard]] ConfigResult<PortRange> parse_port_range(std::string_view text);

}  // namespace kelvaron::core
