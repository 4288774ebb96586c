#include "sip/engine_config.h"

#include "base/text.h"

namespace kelvaron::sip {
namespace {

SipResult<std::optional<net::IpAddress>> optional_ip(std::string_view key, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (const auto ip = net::IpAddress::parse(*text)) return ip;
  return fail(
      SipError(SipError::Kind::Config, fmt::format("daemon.{} is not a valid IP: invalid IP address syntax", key)));
}

}  // namespace

SipResult<SipEngineConfig> SipEngineConfig::from_config(const core::Config& config) {
  const core::DaemonConfig& daemon = config.daemon;
  TRY_ASSIGN(const auto bind_ip, optional_ip("bind_ip", daemon.bind_ip));
  TRY_ASSIGN(const auto public_ip, optional_ip("public_ip", daemon.public_ip));
  const auto range = core::parse_port_range(daemon.rtp_port_range);
  if (!range) return fail(SipError(SipError::Kind::Config, range.error().to_string()));
  return SipEngineConfig{.bind_ip = bind_ip.value_or(net::IpAddress()),
                         .sip_port = daemon.sip_port,
                         .public_ip = public_ip,
                         .stun_server = base::non_blank(daemon.stun_server) ? daemon.stun_server : std::nullopt,
                         .rtp_port_range = *range,
                         .extra_allowed_cidrs = daemon.extra_allowed_cidrs,
                         .trunks = config.trunk,
                         .answer_delay = base::saturating_millis(config.inbound.answer_delay_ms),
                         .media = config.media,
                         .noise = media::NoiseBank::load(config.media.noise)};
}

}  // namespace kelvaron::sip
