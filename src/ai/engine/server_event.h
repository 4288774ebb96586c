#pragma once

#include <string>
#include <variant>
#include <vector>

#include "media/audio_frame.h"

namespace kelvaron::ai {

namespace server {

struct SetupComplete {};

struct Audio {
  media::AudioFrame samples;  ///< 24 kHz.
};

/// What the caller said.
struct InputTranscription {
  std::string text;
};

/// What the agent said.
struct OutputTranscription {
  std::string text;
};

struct Interrupted {};
struct TurnComplete {};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

/// The service will close the connection soon.
struct GoAway {};

/// A complaint that does not end the session.
struct Error {
  std::string message;
};

}  // namespace server

/// What a service's messages come down to, whichever service it is.
using ServerEvent =
    std::variant<server::SetupComplete, server::Audio, server::InputTranscription, server::OutputTranscription,
                 server::Interrupted, server::TurnComplete, server::ToolCall, server::GoAway, server::Error>;

using ServerEvents = std::vector<ServerEvent>;

}  // namespace kelvaron::ai
