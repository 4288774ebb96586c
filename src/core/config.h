#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The configuration file, one record per table. Members are named as the keys and start at their defaults.
// Values are kept as written; what 0 or a blank text means is said beside the member and applied by its reader.

namespace kelvaron::core {

struct DaemonConfig {
  std::string http_host = "127.0.0.1";
  uint16_t http_port = 7060;
  std::optional<std::string> public_ip;
  std::optional<std::string> bind_ip;                                  ///< Absent: 0.0.0.0.
  std::optional<std::string> stun_server = "stun.l.google.com:19302";  ///< Blank: no STUN.
  std::optional<std::string> data_dir;                                 ///< Absent: "./data".
  std::string rtp_port_range = "20002-40001";                          ///< See parse_port_range.
  uint16_t sip_port = 5060;
  std::vector<std::string> extra_allowed_cidrs;
  size_t max_concurrent_calls = 0;       ///< 0: as many as there are RTP port pairs.
  uint64_t call_setup_secs = 120;        ///< 0: no deadline.
  uint64_t shutdown_deadline_secs = 20;  ///< 0: 20.
};

/// The keys that [ai.gemini] and [ai.openai] have in common, defaults included.
struct AiServiceConfig {
  std::optional<std::string> api_key;  ///< Absent or blank: taken from the environment.
  std::optional<std::string> model;
  uint64_t silence_nudge_secs = 10;
  uint64_t silence_hangup_secs = 30;
  uint8_t max_nudges = 2;
  uint64_t tool_timeout_secs = 10;     ///< 0: the backend's own value.
  uint64_t connect_timeout_secs = 10;  ///< 0: the backend's own value.
  std::optional<std::string> endpoint_override;
};

struct GeminiConfig : AiServiceConfig {
  uint32_t playout_ms = 200;  ///< The playout depth of inbound calls, whatever their backend.
  uint32_t barge_in_ms = 700;
};

struct OpenAiConfig : AiServiceConfig {
  std::optional<std::string> voice;
  uint32_t barge_in_ms = 200;
};

/// An absent service table means the same as an empty one.
struct AiConfig {
  std::optional<GeminiConfig> gemini;
  std::optional<OpenAiConfig> openai;
  std::optional<std::string> default_backend;  ///< Absent or blank: "gemini".
};

struct InboundConfig {
  uint64_t answer_delay_ms = 3000;     ///< The least time from the INVITE to the 200 OK.
  uint64_t initial_silence_ms = 1000;  ///< After the answer, before the agent may be heard.
  uint64_t webhook_timeout_secs = 5;
};

/// Which source a call's RTP receiver latches to.
enum class LatchPolicy {
  SdpIp,       ///< One at the IP address of the remote SDP; when that is unspecified, at that of the call's SIP.
  Any,         ///< That of the first valid packet.
  SdpOrSipIp,  ///< One at the IP address of the remote SDP or at that of the call's SIP.
};

struct MediaConfig {
  uint64_t rtp_timeout_secs = 30;  ///< 0: no watchdog.
  LatchPolicy latch_policy = LatchPolicy::SdpIp;
  std::map<std::string, std::string> noise;  ///< Noise id to the path of a file of raw µ-law samples.
};

struct RecordingsConfig {
  uint64_t retention_hours = 24;
  std::optional<std::string> base_url;  ///< Absent: the daemon's own HTTP address.
};

struct CdrConfig {
  uint64_t retention_days = 90;     ///< Of the journal files. 0: for ever.
  uint64_t db_retention_days = 90;  ///< Of finished calls in the database. 0: for ever.
};

enum class FirewallMode { Disabled, Nftables };

struct FirewallConfig {
  FirewallMode mode = FirewallMode::Disabled;
  uint64_t active_port_timeout_secs = 120;
};

/// [limits.payload], whose keys are written with hyphens. See resolve_payload_limits.
struct PayloadLimitsOverride {
  std::optional<size_t> objectives_len;
  std::optional<size_t> first_message_len;
  std::optional<size_t> url_len;
  std::optional<size_t> short_field_len;
  std::optional<size_t> proxy_tools;
};

struct LimitsConfig {
  PayloadLimitsOverride payload;
};

struct TransferConfig {
  bool enabled = false;
  std::string mode = "refer";  ///< Once loaded, exactly "refer" or "hairpin".
  size_t max_per_call = 1;
  std::vector<std::string> allow;  ///< See TransferPolicy.
  std::vector<std::string> deny;
  uint64_t notify_timeout_secs = 15;

  [[nodiscard]] bool is_hairpin() const { return mode == "hairpin"; }
};

struct TrunkConfig {
  std::string name;
  std::string registrar;
  std::optional<std::string> outbound_proxy;
  std::string username;
  std::optional<std::string> auth_username;  ///< Absent: `username`.
  std::string password;
  std::string number;
  std::string transport = "udp";
  bool registers = true;   ///< The key `register`. False for a trunk that knows us by our address.
  uint32_t expiry = 3600;  ///< Seconds.

  bool operator==(const TrunkConfig&) const = default;
};

/// The agent of every call on the route.
struct StaticHandler {
  std::string objectives;
  std::string first_message;
  std::optional<std::string> language;
  std::optional<std::string> callback_url;
  std::optional<std::string> proxy_url;
  std::optional<std::vector<std::string>> proxy_tools;
  bool recording = false;

  bool operator==(const StaticHandler&) const = default;
};

/// A URL that is asked for the agent of each call.
struct WebhookHandler {
  std::string url;

  bool operator==(const WebhookHandler&) const = default;
};

using InboundHandler = std::variant<StaticHandler, WebhookHandler>;

struct InboundRouteConfig {
  std::string trunk;
  std::string did;  ///< See DidPattern.
  InboundHandler handler;
};

/// Loaded once at start-up (core/config_loader.h) and never changed.
struct Config {
  DaemonConfig daemon;
  AiConfig ai;
  InboundConfig inbound;
  MediaConfig media;
  RecordingsConfig recordings;
  CdrConfig cdr;
  FirewallConfig firewall;
  LimitsConfig limits;
  TransferConfig transfer;
  std::vector<TrunkConfig> trunk;
  std::vector<InboundRouteConfig> inbound_route;
};

}  // namespace kelvaron::core
