#pragma once

#include <atomic>

#include "sip/dialog_layer.h"
#include "sip/engine.h"
#include "sip/sdp.h"
#include "sip/session_timer.h"

namespace kelvaron::sip {

/// What is known of a call when it starts to ring. The texts are valid UTF-8 without control characters.
struct CallOffer {
  std::string call_id;
  std::string did;
  std::string caller;
  net::SocketAddress source;  ///< Where the INVITE came from.
  RemoteSdp remote_sdp;
  Instant received_at;  ///< Just after the 180 Ringing.
  Duration answer_delay;
  std::optional<SessionExpires> session_timer;
  ServerDialog dialog;
  runtime::CancellationToken cancel;  ///< Fires when the dialog ends, before or after the answer, whoever ended it.
  SipEngine engine;
};

/// A ringing inbound call, whose fate is decided exactly once: by claim (and then the dialog's accept), by reject, or
/// by its destruction, which refuses it with 486. Usable from any thread; nothing here waits.
class IncomingCall : public CallOffer {
 public:
  explicit IncomingCall(CallOffer offer) : CallOffer(std::move(offer)) {}
  IncomingCall(IncomingCall&& other) noexcept;
  ~IncomingCall();

  /// Takes the call in order to answer it. If it is then neither accepted nor refused through `dialog`, the caller
  /// gets 503 when the last handle of the dialog goes.
  SipResult<> claim();

  SipResult<> reject(uint16_t code);

 private:
  std::atomic<bool> claimed_ = false;
};

}  // namespace kelvaron::sip
