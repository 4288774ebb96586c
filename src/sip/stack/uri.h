#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvaron::sip {

inline constexpr uint16_t default_sip_port = 5060;

/// A URI that is safe to put into a message as it stands: no control character, blank, quote or angle bracket.
class Uri {
 public:
  Uri() = default;

  /// Any scheme is read, but only sip and sips have a host.
  static Result<Uri> parse(std::string_view text);

  /// "sip:user@host" with the user escaped, or "sip:host" for an empty one. A control character is an error.
  static Result<Uri> make(std::string_view user, std::string_view host_and_port);

  /// Exactly as it was written: peers compare what we echo.
  [[nodiscard]] const std::string& to_string() const { return text_; }

  [[nodiscard]] const std::string& scheme() const { return scheme_; }  ///< In lower case.
  [[nodiscard]] const std::string& user() const { return user_; }      ///< Unescaped, whole; of a tel URI, the number.
  [[nodiscard]] const std::string& host() const { return host_; }      ///< Without brackets.
  [[nodiscard]] uint16_t port() const { return port_; }                ///< 5060 when none is written.
  [[nodiscard]] bool is_loose_router() const { return loose_router_; }

  /// The user as a peer's number is shown and recorded: unescaped, unless that would give what is not plain text (a
  /// NUL or another control, a line or paragraph separator, a bidirectional or other format character, malformed
  /// UTF-8); then as it was sent, escapes and all, so that nothing of it is cut, hidden or altered.
  [[nodiscard]] const std::string& shown_user() const;

 private:
  void set_user(std::string_view written);

  std::string text_;
  std::string scheme_;
  std::string user_;
  std::string user_as_sent_;
  std::string host_;
  uint16_t port_ = default_sip_port;
  bool loose_router_ = false;
};

}  // namespace kelvaron::sip
