#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvaron::net {

/// What it takes to reach an absolute URL. User information and the fragment are dropped.
struct Url {
  /// The error never quotes the text, which may carry a secret.
  static Result<Url> parse(std::string_view text);

  std::string scheme;  ///< Lower case.
  std::string host;    ///< Lower case, an IPv6 literal in its brackets; empty when the URL has none.
  std::optional<uint16_t> port;
  std::string target;  ///< Path and query, fit for a request line.
};

}  // namespace kelvaron::net
