#pragma once

#include "sip/sdp.h"
#include "sip/stack/message.h"

// The answers that are the same inside a dialog and outside (RFC 3261 §8.2).

namespace kelvaron::sip {

/// The refusal of a request with a URI scheme, an extension or a session interval that we do not support.
[[nodiscard]] std::optional<Message> screen(const Received& request);

/// 403 for REGISTER and REFER, which we understand and do not allow; 405 for any other.
[[nodiscard]] Message refuse_method(const Received& request);

[[nodiscard]] Message answer_options(const Received& request);

/// 488 for an offer that cannot be used, with a Warning that tells why (RFC 3261 §21.4.26).
[[nodiscard]] Message refuse_offer(const Received& request, const SdpRefusal& refusal);

}  // namespace kelvaron::sip
