#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvaron::core {

/// Why the configuration cannot be used. The text is for the operator and never shows a secret.
class ConfigError {
 public:
  enum class Kind { NotFound, Read, Parse, MissingEnvVar, InvalidRtpPortRange, Validation };

  static ConfigError not_found(const std::vector<std::string>& paths);
  static ConfigError read(std::string_view path, const base::Error& source);
  static ConfigError parse(std::string_view message, std::string_view span = "unknown position");
  static ConfigError missing_env_var(std::string_view name);
  static ConfigError invalid_rtp_port_range(std::string_view value, std::string_view reason);
  static ConfigError validation(std::string_view text);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& to_string() const { return error_.to_string(); }

  /// The text with its cause, for the start-up report.
  [[nodiscard]] const base::Error& chain() const { return error_; }

 private:
  ConfigError(Kind kind, base::Error error) : kind_(kind), error_(std::move(error)) {}
  ConfigError(Kind kind, std::string text) : ConfigError(kind, base::Error(std::move(text))) {}

  Kind kind_;
  base::Error error_;
};

template <class T = void>
using ConfigResult = Result<T, ConfigError>;

}  // namespace kelvaron::core
