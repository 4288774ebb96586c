#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/config_error.h"

namespace kelvaron::core {

/// One entry of transfer.allow or transfer.deny.
class TransferPattern {
 public:
  enum class Kind {
    SipUri,          ///< sip:desk@gw1, compared whole.
    WildcardDomain,  ///< *@gw1
    UserAtDomain,    ///< desk@gw1
    E164Prefix,      ///< +33*
    E164Exact,       ///< +33123456789
  };

  static Result<TransferPattern> parse(std::string_view text);

  [[nodiscard]] bool matches(std::string_view destination) const;

  /// For a deny: a SIP URI pattern reduced to its user and host, which then also holds for that party at any port,
  /// with any parameters and under either scheme. Nothing for the other kinds, which compare user and host already.
  [[nodiscard]] std::optional<TransferPattern> reduced_to_party() const;

 private:
  TransferPattern(Kind kind, std::string_view text, std::string_view domain = {});
  static Result<TransferPattern> parse_number(std::string_view text);

  Kind kind_;
  std::string text_;  // The URI, the user, or the number with its "+".
  std::string domain_;
};

/// Why a destination may not be transferred to.
enum class TransferRefusal {
  Malformed,   ///< Not a number or SIP address that reaches one party however it is read.
  UriHeaders,  ///< "?" would put headers of the model's choosing into the request, Replaces among them (RFC 3891).
  NotAllowed,  ///< Denied, or allowed by no pattern.
};

/// Where the agent may transfer a call. The model chooses the destination and a caller can talk it into any text, which
/// then goes into SIP headers; so nothing passes unless it is well-formed, allowed, and denied under no spelling.
class TransferPolicy {
 public:
  static ConfigResult<TransferPolicy> from_config(const TransferConfig& config);

  /// The destination as the patterns read it, which is what the transfer must send: no other spelling of it.
  [[nodiscard]] Result<std::string, TransferRefusal> check(std::string_view destination) const;
  [[nodiscard]] bool is_allowed(std::string_view destination) const { return check(destination).has_value(); }

 private:
  std::vector<TransferPattern> allow_;
  std::vector<TransferPattern> deny_;
};

}  // namespace kelvaron::core
