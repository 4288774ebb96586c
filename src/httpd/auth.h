#pragma once

#include <string>

#include "httpd/response.h"

namespace kelvaron::httpd {

/// How the protected routes are guarded. A new one closes them.
class ApiAuth {
 public:
  /// The key in KELVARON_API_KEY. Without one the routes are closed, unless KELVARON_HTTP_AUTH_DISABLED opens them to
  /// everyone; either way with a warning.
  static ApiAuth from_env();

  /// Looks at the first X-API-Key header.
  [[nodiscard]] OrRefusal<void> check(const net::HttpHeaders& headers) const;

 private:
  enum class Mode { Key, Disabled, Unconfigured };

  Mode mode_ = Mode::Unconfigured;
  std::string key_;
};

}  // namespace kelvaron::httpd
