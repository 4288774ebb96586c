#pragma once

#include "sip/stack/header.h"

namespace kelvaron::sip {

struct Message;

enum class Refresher { Uac, Uas };

constexpr std::string_view to_string(Refresher refresher) {
  return refresher == Refresher::Uac ? "uac" : "uas";
}

/// The session timer that a request asks for (RFC 4028 §4).
struct SessionExpires {
  uint64_t interval;  ///< Seconds.
  Refresher refresher = Refresher::Uac;

  /// What a 2xx carries to agree: Session-Expires and Supported, and Require whenever the caller is the one to
  /// refresh (RFC 4028 §9), even when a proxy put the Session-Expires into its request.
  [[nodiscard]] Headers response_headers() const;
};

/// Nothing when the header is missing or holds no number.
[[nodiscard]] std::optional<SessionExpires> session_expires_of(const Message& request);

}  // namespace kelvaron::sip
