#pragma once

#include "ai/engine/session_links.h"
#include "ai/engine/silence_watchdog.h"
#include "ai/tools/builtin_tools.h"
#include "ai/tools/proxy_tools.h"

namespace kelvaron::ai {

/// One running session. Only its session task touches it, and when that stops the queues close and the proxy tools
/// that still run are aborted.
struct AiSessionState {
  SessionLinks links;
  runtime::Receiver<media::AudioFrame> caller_audio;
  runtime::Receiver<ServerEvent> server_events;
  runtime::Sender<media::AudioFrame> agent_audio;
  SharedTranscript transcript;

  Instant started;
  uint64_t ttft_threshold_ms;
  bool first_audio_seen = false;

  /// Until the greeting has begun, so that a "hello?" or the noise of the line does not cancel it.
  bool hold_caller_audio;
  CallerAudioState caller_conversion;
  media::DownsampleState agent_conversion;

  SilenceWatchdog watchdog;
  bool watchdog_armed;

  BuiltinTools builtin_tools;
  std::unique_ptr<ProxyTools> proxy_tools;  ///< Null without a tool server.
};

}  // namespace kelvaron::ai
