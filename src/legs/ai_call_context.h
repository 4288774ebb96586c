#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/backend.h"
#include "core/audio_config.h"

namespace kelvaron::legs {

inline constexpr uint32_t default_playout_ms = 200;

/// The agent of one call. Texts go to the backend as they are, and it applies its own defaults.
struct AiCallContext {
  std::optional<std::string> backend;  ///< Absent or blank: the default one.
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> objectives;
  std::optional<std::string> first_message;
  std::optional<std::string> language;
  std::optional<std::string> proxy_url;
  std::vector<std::string> proxy_tools;
  std::vector<core::ToolDeclaration> tools;
  std::vector<std::string> builtin_tools;
  std::optional<core::TransferConfig> transfer;
  /// The registrar and outbound proxy of the call's trunk: a number at one of them is transferred as the number is.
  std::vector<std::string> dial_hosts;

  // Read for inbound calls only: an OutboundCallRequest has its own.
  std::optional<core::AudioConfig> audio;
  std::optional<std::filesystem::path> recordings_dir;  ///< Absent: the call is not recorded.
  std::optional<Duration> rtp_timeout;                  ///< Absent: no watchdog.
  Duration initial_silence{};                           ///< How long after the answer the agent is held back.
  uint32_t playout_ms = default_playout_ms;
};

/// `setup_fatal` is for a session that is opened before the answer: the call can still be refused if the service does
/// not confirm it, and its silence must not count while the phone rings.
[[nodiscard]] ai::AiSessionRequest build_ai_session_request(std::string call_id, const AiCallContext& context,
                                                            bool setup_fatal,
                                                            std::optional<media::PlayoutClock> playout_clock);

}  // namespace kelvaron::legs
