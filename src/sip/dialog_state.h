#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/address.h"
#include "sip/sdp.h"

namespace kelvaron::sip {

/// How a dialog ended.
struct Termination {
  enum class Reason {
    Timeout,    ///< The INVITE got no response, or a 2xx of ours no ACK.
    Cancelled,  ///< By the calling side, before the answer.
    Refused,    ///< By a final status other than 2xx. An INVITE that cannot be sent counts as refused with 503.
    LocalBye,
    RemoteBye,
  };

  Reason reason = Reason::LocalBye;
  std::optional<uint16_t> status;  ///< With Refused only.

  bool operator==(const Termination&) const = default;
};

/// One step of an outbound call. Confirmed comes at most once; Terminated comes exactly once, and last.
struct DialogState {
  enum class Kind {
    Calling,
    Trying,     ///< A 100.
    Early,      ///< A 101 to 199.
    Confirmed,  ///< A 2xx, already acknowledged.
    // Requests of the peer, which the dialog has already answered with 200.
    Updated,  ///< A re-INVITE or an UPDATE.
    Notify,
    Info,
    Options,
    Terminated,
  };

  Kind kind;
  uint16_t status = 0;        ///< With Trying, Early and Confirmed.
  net::SocketAddress source;  ///< With Confirmed: where the 2xx came from.
  /// With Confirmed: the answer as the dialog read it, once for the call, or why it cannot be used.
  SdpResult<RemoteSdp> answer = fail(SdpRefusal(SdpRefusal::Code::MediaType, "no answer", "no session description"));
  Termination termination;  ///< With Terminated.

  [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] std::string_view to_string(Termination::Reason reason);
[[nodiscard]] std::string_view to_string(DialogState::Kind kind);

}  // namespace kelvaron::sip
