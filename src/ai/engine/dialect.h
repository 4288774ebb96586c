#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ai/engine/server_event.h"
#include "base/json.h"
#include "media/resample.h"

namespace kelvaron::ai {

/// What the conversion of the caller's audio carries from one frame of a session to the next.
struct CallerAudioState {
  media::UpsampleState upsampler;
  media::HighpassState highpass;  ///< Used by the services that want the hum removed.
};

/// All in which the running session of one service differs from another's. Each service has one constant of it.
struct Dialect {
  struct Texts {
    std::string_view setup_sent;
    std::string_view setup_unsendable;
    std::string_view setup_confirmed;
    std::string_view setup_timeout;
    std::string_view input_transcription;
    std::string_view output_transcription;
    std::string_view interrupted;
    std::string_view turn_complete;
  };

  std::string_view name;  ///< As it stands in log texts.
  std::string_view log_target;
  std::string_view key_variable;
  Texts texts;

  /// Gives no event for a message that is unreadable or of no interest.
  ServerEvents (*parse)(std::string_view message);
  bool (*confirms_setup)(std::string_view message, const ServerEvents& events);

  /// The message for an 8 kHz frame. `state` lasts as long as the session.
  std::string (*caller_audio)(std::span<const int16_t> frame, CallerAudioState& state);
  /// The message that makes the agent speak as told.
  std::string (*prompt)(std::string_view text);
  std::string (*tool_reply)(std::string_view id, std::string_view name, const Json& result);
  /// Whether the agent goes on after a tool's result only when it is sent an empty prompt.
  bool prompt_after_tool;
};

}  // namespace kelvaron::ai
