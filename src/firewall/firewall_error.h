#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace kelvaron::firewall {

class FirewallError {
 public:
  enum class Kind { UnsupportedPlatform, NftNotFound, InvalidPort, CommandFailed, WorkerClosed, Timeout, Config };

  static FirewallError unsupported_platform(std::string_view platform);
  static FirewallError nft_not_found(std::string_view detail);
  static FirewallError invalid_port(uint16_t port, std::string_view reason);
  static FirewallError command_failed(std::string_view detail);
  static FirewallError worker_closed();
  static FirewallError timeout(Duration limit);
  static FirewallError config(std::string_view detail);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& to_string() const { return text_; }

  /// The form for `err` log fields: `Timeout(5s)`, `CommandFailed("...")`.
  [[nodiscard]] const std::string& debug_text() const { return debug_text_; }

 private:
  FirewallError(Kind kind, std::string text, std::string debug_text)
      : kind_(kind), text_(std::move(text)), debug_text_(std::move(debug_text)) {}

  Kind kind_;
  std::string text_;
  std::string debug_text_;
};

template <class T = void>
using FirewallResult = Result<T, FirewallError>;

}  // namespace kelvaron::firewall
