#pragma once

#include "sip/stack/credentials.h"
#include "sip/stack/message.h"

namespace kelvaron::sip {

/// A Digest challenge that we can answer: MD5, without qop or with "auth" (RFC 2617 §3.2.1).
struct DigestChallenge {
  static std::optional<DigestChallenge> parse(std::string_view value);

  /// The value of the Authorization or Proxy-Authorization header for the `count`th use of the nonce.
  [[nodiscard]] std::string answer(const Credentials& credentials, const Message& request, uint32_t count,
                                   std::string_view client_nonce) const;

  std::string realm;
  std::string nonce;
  std::optional<std::string> opaque;
  bool qop_auth = false;
  bool stale = false;
};

/// Answers the challenges to one request, which a proxy and the server behind it may each make (RFC 3261 §22).
class Authenticator {
 public:
  explicit Authenticator(Credentials credentials) : credentials_(std::move(credentials)) {}

  /// True when the response is a 401 or 407 that is worth sending the request again for, signed and with the next
  /// CSeq. A realm that turns our answer down is not tried again: the password is wrong, and carriers count the tries.
  [[nodiscard]] bool accept_challenge(const Message& response);

  void sign(Message& request);

 private:
  struct Answered {
    std::string_view header;
    DigestChallenge challenge;
    uint32_t uses = 0;
  };

  Credentials credentials_;
  std::vector<Answered> answered_;  // The latest last.
  int tries_ = 0;
};

}  // namespace kelvaron::sip
