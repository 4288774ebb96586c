#pragma once

#include "sip/engine.h"
#include "sip/event_bus.h"

namespace kelvaron::sip {

/// What SipEngine::start gives. It stands apart because events carry the engine.
struct StartedEngine {
  SipEngine engine;
  EventReceiver events;
};

}  // namespace kelvaron::sip
