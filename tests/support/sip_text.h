#pragma once

#include <string>
#include <vector>

#include "net/address.h"

// SIP as plain text, for the fake peer. It shares no code with the engine, so that the two cannot agree on a mistake.

namespace kelvaron::test {

/// Whole header lines, such as "Expires: 60".
using SipLines = std::vector<std::string>;

struct SipText {
  SipText() = default;
  explicit SipText(std::string datagram, net::SocketAddress sender = {});

  /// The first value, or "".
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> headers(std::string_view name) const;
  /// Of `name=value` in a header, without quotes, or "": `parameter("From", "tag")`.
  [[nodiscard]] std::string parameter(std::string_view header_name, std::string_view name) const;
  /// What stands in a header's angle brackets.
  [[nodiscard]] std::string uri_of(std::string_view header_name) const;

  /// The c= address and m=audio port of the body.
  [[nodiscard]] net::SocketAddress rtp_address() const;

  /// Whether the Authorization or Proxy-Authorization header proves the password.
  [[nodiscard]] bool proves(std::string_view password, std::string_view header_name = "Authorization") const;

  std::string text;
  net::SocketAddress from;
  std::string method;  ///< Of a response, that in its CSeq.
  std::string uri;
  int status = 0;  ///< 0 in a request.
  std::string call_id;
  uint32_t cseq = 0;
  std::string body;
};

/// Adds Content-Length, and Content-Type when there is a body and `lines` has none.
[[nodiscard]] std::string sip_message(std::string_view first_line, const SipLines& lines, std::string_view body = "");

/// The response to `request`, with `to_tag` unless its To has a tag.
[[nodiscard]] std::string sip_response(const SipText& request, int status, const SipLines& lines = {},
                                       std::string_view body = "", std::string_view to_tag = "peer");

/// An audio offer or answer. `formats` are payload types, of which 101 is telephone-event.
[[nodiscard]] std::string sdp_text(const net::SocketAddress& rtp = {net::IpAddress::loopback(), 4000},
                                   std::string_view formats = "0 8 101", std::string_view direction = "sendrecv");

}  // namespace kelvaron::test
