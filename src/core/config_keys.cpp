// The keys of each table. A record's reader comes after those of the records that it holds.

#include <array>

#include "core/config_document.h"
#include "core/config_reader.h"

namespace kelvaron::core {
namespace {

std::vector<TomlKey> with_service_keys(AiServiceConfig& service, std::vector<TomlKey> keys) {
  keys.insert(keys.end(), {
                              TomlKey("api_key", service.api_key).secret(),
                              {"model", service.model},
                              {"silence_nudge_secs", service.silence_nudge_secs},
                              {"silence_hangup_secs", service.silence_hangup_secs},
                              {"max_nudges", service.max_nudges},
                              {"tool_timeout_secs", service.tool_timeout_secs},
                              {"connect_timeout_secs", service.connect_timeout_secs},
                              {"endpoint_override", service.endpoint_override},
                          });
  return keys;
}

}  // namespace

template <>
Result<> TomlReader<DaemonConfig>::read(const toml::node& node, DaemonConfig& daemon) {
  return read_record(node, "DaemonConfig",
                     {
                         {"http_host", daemon.http_host},
                         {"http_port", daemon.http_port},
                         {"public_ip", daemon.public_ip},
                         {"bind_ip", daemon.bind_ip},
                         {"stun_server", daemon.stun_server},
                         {"data_dir", daemon.data_dir},
                         {"rtp_port_range", daemon.rtp_port_range},
                         {"sip_port", daemon.sip_port},
                         {"extra_allowed_cidrs", daemon.extra_allowed_cidrs},
                         TomlKey("max_concurrent_calls", daemon.max_concurrent_calls).count(),
                         {"call_setup_secs", daemon.call_setup_secs},
                         {"shutdown_deadline_secs", daemon.shutdown_deadline_secs},
                     });
}

template <>
Result<> TomlReader<GeminiConfig>::read(const toml::node& node, GeminiConfig& gemini) {
  return read_record(node, "GeminiConfig",
                     with_service_keys(gemini, {
                                                   {"playout_ms", gemini.playout_ms},
                                                   {"barge_in_ms", gemini.barge_in_ms},
                                               }));
}

template <>
Result<> TomlReader<OpenAiConfig>::read(const toml::node& node, OpenAiConfig& openai) {
  return read_record(node, "OpenAiConfig",
                     with_service_keys(openai, {
                                                   {"voice", openai.voice},
                                                   {"barge_in_ms", openai.barge_in_ms},
                                               }));
}

template <>
Result<> TomlReader<AiConfig>::read(const toml::node& node, AiConfig& ai) {
  return read_record(node, "AiConfig",
                     {
                         {"gemini", ai.gemini},
                         {"openai", ai.openai},
                         {"default_backend", ai.default_backend},
                     });
}

template <>
Result<> TomlReader<InboundConfig>::read(const toml::node& node, InboundConfig& inbound) {
  return read_record(node, "InboundConfig",
                     {
                         {"answer_delay_ms", inbound.answer_delay_ms},
                         {"initial_silence_ms", inbound.initial_silence_ms},
                         {"webhook_timeout_secs", inbound.webhook_timeout_secs},
                     });
}

template <>
Result<> TomlReader<LatchPolicy>::read(const toml::node& node, LatchPolicy& policy) {
  TRY_ASSIGN(const size_t index, read_variant(node, "enum LatchPolicy", {"sdp-ip", "any", "sdp-or-sip-ip"}));
  policy = std::array{LatchPolicy::SdpIp, LatchPolicy::Any, LatchPolicy::SdpOrSipIp}.at(index);
  return {};
}

template <>
Result<> TomlReader<MediaConfig>::read(const toml::node& node, MediaConfig& media) {
  return read_record(node, "MediaConfig",
                     {
                         {"rtp_timeout_secs", media.rtp_timeout_secs},
                         {"latch_policy", media.latch_policy},
                         {"noise", media.noise},
                     });
}

template <>
Result<> TomlReader<RecordingsConfig>::read(const toml::node& node, RecordingsConfig& recordings) {
  return read_record(node, "RecordingsConfig",
                     {
                         {"retention_hours", recordings.retention_hours},
                         {"base_url", recordings.base_url},
                     });
}

template <>
Result<> TomlReader<CdrConfig>::read(const toml::node& node, CdrConfig& cdr) {
  return read_record(node, "CdrConfig",
                     {
                         {"retention_days", cdr.retention_days},
                         {"db_retention_days", cdr.db_retention_days},
                     });
}

template <>
Result<> TomlReader<FirewallMode>::read(const toml::node& node, FirewallMode& mode) {
  TRY_ASSIGN(const size_t index, read_variant(node, "enum FirewallMode", {"disabled", "nftables"}));
  mode = index == 0 ? FirewallMode::Disabled : FirewallMode::Nftables;
  return {};
}

template <>
Result<> TomlReader<FirewallConfig>::read(const toml::node& node, FirewallConfig& firewall) {
  return read_record(node, "FirewallConfig",
                     {
                         {"mode", firewall.mode},
                         {"active_port_timeout_secs", firewall.active_port_timeout_secs},
                     });
}

template <>
Result<> TomlReader<PayloadLimitsOverride>::read(const toml::node& node, PayloadLimitsOverride& payload) {
  return read_record(node, "PayloadLimitsOverride",
                     {
                         TomlKey("objectives-len", payload.objectives_len).count(),
                         TomlKey("first-message-len", payload.first_message_len).count(),
                         TomlKey("url-len", payload.url_len).count(),
                         TomlKey("short-field-len", payload.short_field_len).count(),
                         TomlKey("proxy-tools", payload.proxy_tools).count(),
                     });
}

template <>
Result<> TomlReader<LimitsConfig>::read(const toml::node& node, LimitsConfig& limits) {
  return read_record(node, "LimitsConfig",
                     {
                         {"payload", limits.payload},
                     });
}

template <>
Result<> TomlReader<TransferConfig>::read(const toml::node& node, TransferConfig& transfer) {
  return read_record(node, "TransferConfig",
                     {
                         {"enabled", transfer.enabled},
                         {"mode", transfer.mode},
                         TomlKey("max_per_call", transfer.max_per_call).count(),
                         {"allow", transfer.allow},
                         {"deny", transfer.deny},
                         {"notify_timeout_secs", transfer.notify_timeout_secs},
                     });
}

template <>
Result<> TomlReader<TrunkConfig>::read(const toml::node& node, TrunkConfig& trunk) {
  return read_record(node, "TrunkConfig",
                     {
                         TomlKey("name", trunk.name).required(),
                         TomlKey("registrar", trunk.registrar).required(),
                         {"outbound_proxy", trunk.outbound_proxy},
                         TomlKey("username", trunk.username).required(),
                         {"auth_username", trunk.auth_username},
                         TomlKey("password", trunk.password).required().secret(),
                         TomlKey("number", trunk.number).required(),
                         {"transport", trunk.transport},
                         {"register", trunk.registers},
                         {"expiry", trunk.expiry},
                     });
}

template <>
Result<> TomlReader<StaticHandler>::read(const toml::node& node, StaticHandler& handler) {
  return read_record(node, "StaticHandler",
                     {
                         TomlKey("objectives", handler.objectives).required(),
                         TomlKey("first_message", handler.first_message).required(),
                         {"language", handler.language},
                         {"callback_url", handler.callback_url},
                         {"proxy_url", handler.proxy_url},
                         {"proxy_tools", handler.proxy_tools},
                         {"recording", handler.recording},
                     });
}

template <>
Result<> TomlReader<WebhookHandler>::read(const toml::node& node, WebhookHandler& handler) {
  return read_record(node, "WebhookHandler",
                     {
                         TomlKey("url", handler.url).required(),
                     });
}

template <>
Result<> TomlReader<InboundHandler>::read(const toml::node& node, InboundHandler& handler) {
  if (!node.is_table()) return fail(invalid_type(node, "internally tagged enum InboundHandler"));
  const toml::node* type = node.as_table()->get("type");
  if (type == nullptr) return fail(missing_field("type"));
  TRY_ASSIGN(const size_t index, read_variant(*type, "variant identifier", {"static", "webhook"}));
  return index == 0 ? TomlReader<StaticHandler>::read(node, handler.emplace<StaticHandler>())
                    : TomlReader<WebhookHandler>::read(node, handler.emplace<WebhookHandler>());
}

template <>
Result<> TomlReader<InboundRouteConfig>::read(const toml::node& node, InboundRouteConfig& route) {
  return read_record(node, "InboundRouteConfig",
                     {
                         TomlKey("trunk", route.trunk).required(),
                         TomlKey("did", route.did).required(),
                         TomlKey("handler", route.handler).required(),
                     });
}

template <>
Result<> TomlReader<Config>::read(const toml::node& node, Config& config) {
  return read_record(node, "Config",
                     {
                         TomlKey("daemon", config.daemon).required(),
                         TomlKey("ai", config.ai).required(),
                         {"inbound", config.inbound},
                         {"media", config.media},
                         {"recordings", config.recordings},
                         {"cdr", config.cdr},
                         {"firewall", config.firewall},
                         {"limits", config.limits},
                         {"transfer", config.transfer},
                         {"trunk", config.trunk},
                         {"inbound_route", config.inbound_route},
                     });
}

ConfigResult<Config> convert_document(const toml::table& document) {
  Config config;
  const auto result = TomlReader<Config>::read(document, config);
  if (!result) return fail(ConfigError::parse(redact_quoted(result.error().to_string())));
  return config;
}

}  // namespace kelvaron::core
