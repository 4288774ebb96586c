#pragma once

#include "sip/stack/fields.h"
#include "sip/stack/header.h"

namespace kelvaron::sip {

inline constexpr std::string_view allowed_methods = "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, INFO, NOTIFY";

/// A request or a response (RFC 3261 §7). Header names are in their long form, and Content-Length is not among them.
struct Message {
  std::string method;  ///< Empty in a response.
  std::string uri;
  uint16_t status = 0;  ///< 0 in a request.
  Headers headers;
  std::string body;

  [[nodiscard]] bool is_request() const { return status == 0; }
  [[nodiscard]] bool is_final() const { return status >= 200; }
  [[nodiscard]] bool is_success() const { return status >= 200 && status < 300; }

  /// The first header of that name.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  /// The elements of a comma-separated list, over all the headers of that name.
  [[nodiscard]] std::vector<std::string_view> values(std::string_view name) const;

  void add(std::string name, std::string value) { headers.push_back({std::move(name), std::move(value)}); }
  void add(const Headers& more) { headers.insert(headers.end(), more.begin(), more.end()); }
  /// Adds every header of that name that `other` has.
  void copy_from(const Message& other, std::string_view name);
  void set_sdp(std::string sdp);

  /// The datagram. Whatever the fields hold, no control character gets into a line.
  [[nodiscard]] std::string serialize() const;
};

/// A message from the network, with the fields that identify its transaction and dialog read out.
struct Received : Message {
  net::SocketAddress source;
  Via via;     ///< The topmost, as it was sent. In a request's headers it has `received` and `rport` filled in.
  Uri target;  ///< Of a request.
  NameAddress from;
  NameAddress to;
  std::string call_id;
  uint32_t cseq = 0;
  std::string cseq_method;
  /// What is wrong with a malformed request. Of such a one only `source`, `via` and the raw fields are set.
  std::string_view defect;

  /// RFC 3261 §18.2.2 and RFC 3581 §4. Always the source's IP, so that we cannot be aimed at a third party.
  [[nodiscard]] net::SocketAddress reply_address() const {
    return {source.ip, via.wants_rport ? source.port : via.port};
  }
};

[[nodiscard]] std::string new_tag();
[[nodiscard]] std::string new_call_id();
[[nodiscard]] std::string_view reason_phrase(uint16_t status);

/// RFC 3261 §8.1.1, but for the Via, which the transaction layer adds.
[[nodiscard]] Message make_request(std::string method, std::string uri, std::string from, std::string to,
                                   std::string call_id, uint32_t cseq);

/// The CANCEL of an INVITE, or the ACK of a refusal with that To: both repeat the INVITE's Via (§9.1, §17.1.1.3).
[[nodiscard]] Message make_companion(std::string method, const Message& invite, std::string_view to);

/// RFC 3261 §8.2.6. A To without a tag gets `local_tag`, or a new one.
[[nodiscard]] Message make_response(const Received& request, uint16_t status, std::string_view local_tag = {});

}  // namespace kelvaron::sip
