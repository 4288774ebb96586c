#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/config_error.h"

namespace kelvaron::core {

/// A destination read once into its parts, which are all that the patterns and the checks read: whom it reaches,
/// however it is spelt (RFC 3261 §19.1.1). It holds views of the text that it was read from.
struct Party {
  explicit Party(std::string_view destination);

  std::string_view target;     ///< Without the white space and angle brackets around it: what is matched and sent.
  std::string_view user_part;  ///< As written before "@", password and all; empty where the address has no host.
  std::string_view host_port;  ///< As written after "@", with its port; empty where the address has no user.
  std::string user;            ///< Decoded, without scheme, password or parameters; all of a bare number.
  std::string host;            ///< Without port or final dot.
  std::string number;          ///< The user as a trunk dials it.
  std::string carrier_number;  ///< That number as carriers read it.
  bool headers = false;        ///< "?" is in the target.
  bool well_formed = false;    ///< See TransferRefusal::Malformed.
};

/// One entry of transfer.allow or transfer.deny.
class TransferPattern {
 public:
  enum class Kind {
    SipUri,          ///< sip:desk@gw1, compared whole.
    WildcardDomain,  ///< *@gw1
    UserAtDomain,    ///< desk@gw1
    E164Prefix,      ///< +33*
    E164Exact,       ///< +33123456789
    NationalPrefix,  ///< 0899*, in a deny only
    NationalExact,   ///< 0899123456, in a deny only
  };

  static Result<TransferPattern> parse(std::string_view text);
  /// A deny also names a number in national form, which only the trunk's country can read: "0899*" holds for the
  /// number dialled as 0899..., not for any international form of it. Digits that begin with "00" are read as a trunk
  /// dials them, "0033899*" as "+33899*".
  static Result<TransferPattern> parse_deny(std::string_view text);

  /// A number pattern holds for the bare number, and for a SIP address of it only at one of `number_hosts`: elsewhere
  /// the number would lead to another server, which a pattern that names it must allow.
  [[nodiscard]] bool matches(const Party& destination, std::span<const std::string> number_hosts = {}) const;

  [[nodiscard]] bool is_number() const;
  /// For a number pattern: whether it holds for the number, "+" and digits or digits alone.
  [[nodiscard]] bool matches_number(std::string_view number) const;

  /// For a deny: a SIP URI pattern reduced to its user and host, which then also holds for that party at any port,
  /// with any parameters and under either scheme. Nothing for the other kinds, which compare user and host already.
  [[nodiscard]] std::optional<TransferPattern> reduced_to_party() const;
  /// For a deny: an international number pattern as carriers read it, without the national prefix that its country
  /// drops after the code ("+330899*" is "+33899*"). Nothing where that is the pattern as written.
  [[nodiscard]] std::optional<TransferPattern> carrier_read() const;

 private:
  TransferPattern(Kind kind, std::string_view text, std::string_view domain = {});
  static Result<TransferPattern> parse_number(std::string_view text);

  Kind kind_;
  std::string text_;  // The URI, the user, or the number with its "+".
  std::string domain_;
};

/// Why a destination may not be transferred to.
enum class TransferRefusal {
  /// Not a number or SIP address that reaches one party however it is read. A SIP URI is ASCII (RFC 3261 §25.1), and
  /// a user that decodes to a character no one sees, to a digit that is not 0 to 9 or another full-width form, or to
  /// bytes that are no text, reads as another number at a gateway that keeps the digits. No country code begins with 0,
  /// so a "+" number whose first digit is 0 names none.
  Malformed,
  UriHeaders,  ///< "?" would put headers of the model's choosing into the request, Replaces among them (RFC 3891).
  NotAllowed,  ///< Denied, or allowed by no pattern.
};

/// Where the agent may transfer a call. The model chooses the destination and a caller can talk it into any text, which
/// then goes into SIP headers; so nothing passes unless it is well-formed, allowed, and denied under no spelling. A
/// deny of a number holds at any host, for the number as a trunk would dial it ("0033-899" for "+33899"), and as
/// carriers read it ("+330899" for "+33899"); an allow is read as written.
class TransferPolicy {
 public:
  /// `number_hosts`: where the call dials numbers, its trunk's registrar and outbound proxy, each with or without its
  /// port.
  static ConfigResult<TransferPolicy> from_config(const TransferConfig& config,
                                                  std::vector<std::string> number_hosts = {});

  /// The destination as the patterns read it, which is what the transfer must send: no other spelling of it.
  [[nodiscard]] Result<std::string, TransferRefusal> check(std::string_view destination) const;
  [[nodiscard]] bool is_allowed(std::string_view destination) const { return check(destination).has_value(); }

 private:
  std::vector<TransferPattern> allow_;
  std::vector<TransferPattern> deny_;
  std::vector<std::string> number_hosts_;
};

}  // namespace kelvaron::core
