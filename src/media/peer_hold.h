#pragma once

#include "media/shared_flag.h"

namespace kelvaron::media {

/// Whether the peer's latest offer or answer asks us to send it nothing: a stream marked sendonly or inactive, or the
/// older hold by the address 0.0.0.0 (RFC 3264 §5.1 and §8.4). The signalling sets it, the send loop reads it at every
/// tick.
using PeerHold = SharedFlag;

}  // namespace kelvaron::media
