#pragma once

#include <string>

#include "httpd/response.h"

namespace kelvaron::httpd {

class ApiAuth;

/// The gate of every protected route, passed before anything of the request is read. Looks at the first X-API-Key
/// header.
[[nodiscard]] OrRefusal<void> auth_middleware(const ApiAuth& auth, const net::HttpHeaders& headers);

/// How the protected routes are guarded. A new one closes them.
class ApiAuth {
 public:
  /// The key in KELVARON_API_KEY. Without one the routes are closed, unless KELVARON_HTTP_AUTH_DISABLED opens them to
  /// everyone; either way with a warning.
  static ApiAuth from_env();

  friend OrRefusal<void> auth_middleware(const ApiAuth& auth, const net::HttpHeaders& headers);

 private:
  enum class Mode { Key, Disabled, Unconfigured };

  Mode mode_ = Mode::Unconfigured;
  std::string key_;
};

}  // namespace kelvaron::httpd
