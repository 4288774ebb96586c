#pragma once

#include "base/time.h"
#include "core/config_loader.h"
#include "firewall/handle.h"
#include "media/noise.h"
#include "net/address.h"
#include "sip/error.h"

namespace kelvaron::sip {

/// What the engine and the call legs need of the configuration, checked.
struct SipEngineConfig {
  /// Reads the noise assets, so it blocks.
  static SipResult<SipEngineConfig> from_config(const core::Config& config);

  [[nodiscard]] SipEngineConfig with_firewall(firewall::FirewallHandle handle) && {
    firewall = std::move(handle);
    return std::move(*this);
  }

  net::IpAddress bind_ip;
  uint16_t sip_port = 0;  ///< 0: any free port.
  std::optional<net::IpAddress> public_ip;
  std::optional<std::string> stun_server;
  core::PortRange rtp_port_range{};
  std::vector<std::string> extra_allowed_cidrs;
  std::vector<core::TrunkConfig> trunks;
  Duration answer_delay{};
  core::MediaConfig media;
  media::NoiseBank noise;
  firewall::FirewallHandle firewall;
  /// With this many INVITEs ringing, the next gets 503.
  size_t dispatch_limit = 4096;
};

}  // namespace kelvaron::sip
