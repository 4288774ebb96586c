#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kelvaron::sip {

enum class EndpointSource { Config, Api };

constexpr std::string_view to_string(EndpointSource source) {
  return source == EndpointSource::Config ? "config" : "api";
}

enum class RegistrationState { Connecting, Registered, Rejected };

constexpr std::string_view to_string(RegistrationState state) {
  if (state == RegistrationState::Connecting) return "connecting";
  return state == RegistrationState::Registered ? "registered" : "rejected";
}

/// Whether the trunk answered the last OPTIONS keepalive.
enum class Liveness { Unknown, Alive, Timeout };

constexpr std::string_view to_string(Liveness liveness) {
  if (liveness == Liveness::Unknown) return "unknown";
  return liveness == Liveness::Alive ? "alive" : "timeout";
}

/// A snapshot of one running endpoint.
struct EndpointStatus {
  std::string name;
  std::string number;
  std::string host;
  bool registers = true;
  EndpointSource source = EndpointSource::Config;
  bool active = true;
  std::optional<RegistrationState> registration;    ///< Absent for an endpoint that does not register.
  std::optional<uint16_t> registration_code;        ///< The status of the refusal, while Rejected.
  std::optional<uint64_t> registration_expires_in;  ///< Seconds, while Registered; 0 once past.
  Liveness liveness = Liveness::Unknown;
  std::optional<uint64_t> last_options_rtt_ms;
  std::optional<base::UtcTime> last_seen;

  [[nodiscard]] std::string_view registration_label() const { return registration ? to_string(*registration) : "none"; }

  /// Calls can go through it as far as registration is concerned.
  [[nodiscard]] bool is_ready() const { return !registration || registration == RegistrationState::Registered; }
};

/// An endpoint as health checks see it: one that does not register counts as Registered.
struct TrunkRegistration {
  std::string name;
  std::string number;
  std::string host;
  RegistrationState state;
  bool active;
};

}  // namespace kelvaron::sip
