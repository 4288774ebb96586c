#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_error.h"
#include "ai/ai_event.h"
#include "ai/tool_call_log.h"
#include "ai/transcript.h"
#include "core/config.h"
#include "core/tool_declaration.h"
#include "media/audio_frame.h"
#include "media/playout_clock.h"
#include "runtime/channel.h"
#include "runtime/flag.h"
#include "runtime/task.h"

namespace kelvaron::ai {

/// The client's own tool server.
struct ProxySettings {
  std::string proxy_url;
  std::vector<std::string> proxy_tools;  ///< Which of the tools it lists are declared. Empty: all.
};

struct AiSessionRequest {
  std::string call_id;
  std::optional<std::string> api_key;        ///< Absent or blank: the backend's.
  std::optional<std::string> objectives;     ///< The agent's instructions.
  std::optional<std::string> first_message;  ///< Spoken before the caller is listened to.
  std::optional<std::string> language;
  std::optional<ProxySettings> proxy;
  std::optional<std::string> model;        ///< Absent or blank: the backend's.
  std::vector<std::string> builtin_tools;  ///< "end_call", "transfer_call"
  std::optional<core::TransferConfig> transfer;
  std::vector<std::string> dial_hosts;       ///< Where the call's trunk dials numbers: see core::TransferPolicy.
  std::vector<core::ToolDeclaration> tools;  ///< Declared in place of the tool server's listing.
  std::optional<media::PlayoutClock> playout_clock;  ///< Tells when the agent was last heard.
  bool setup_fatal = false;                          ///< Fail unless the service confirms the set-up in time.
  bool arm_on_first_audio = false;  ///< Silence counts only from the first caller frame: the call is not yet answered.
};

/// The call leg's end of a conversation. Dropping it, or only `caller_audio`, ends the session and its connection.
///
/// When the session side ends it, the reason is stored first, then event::Ended is sent (unless the queue is full),
/// then `ended` is set. The three records are always present, and may be kept and read after the session has gone.
struct AiSession {
  runtime::Sender<media::AudioFrame> caller_audio;   ///< 8 kHz.
  runtime::Receiver<media::AudioFrame> agent_audio;  ///< 8 kHz, in chunks of any length, faster than real time.
  runtime::Receiver<AiEvent> events;
  runtime::Flag ended;
  SharedTranscript transcript;
  std::shared_ptr<ToolCallLog> tool_log;
  ReleaseReasonSlot release_reason;
};

/// A realtime speech service. Immutable, so it serves any number of calls on any loop.
class AiBackend {
 public:
  virtual ~AiBackend() = default;

  /// The session's tasks run on the caller's loop. The backend must outlive the wait, but not the session. The wait
  /// may be given up at any point, which leaves nothing open.
  virtual Task<AiResult<AiSession>> open_session(AiSessionRequest request) const = 0;
};

}  // namespace kelvaron::ai
