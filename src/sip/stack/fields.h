#pragma once

#include "net/address.h"
#include "sip/stack/uri.h"

// The header values whose structure the stack needs.

namespace kelvaron::sip {

/// RFC 3261 §20.42, with the rport of RFC 3581.
struct Via {
  static std::optional<Via> parse(std::string_view value);

  std::string host;
  uint16_t port = default_sip_port;
  std::string branch;
  bool wants_rport = false;
  std::optional<net::IpAddress> received;
  std::optional<uint16_t> rport;
};

/// The value of a From, To, Contact or Record-Route.
struct NameAddress {
  static std::optional<NameAddress> parse(std::string_view value);

  Uri uri;
  std::string tag;  ///< Empty when there is none.
  std::optional<uint32_t> expires;
};

/// Lenient about the characters, as peers are, but it must fit on a line and in a log field.
[[nodiscard]] bool is_valid_call_id(std::string_view text);

/// Text from a message, made fit to be stored and logged: valid UTF-8 without control characters.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace kelvaron::sip
