#pragma once

#include <string>

#include "base/result.h"

namespace kelvaron::sip {

/// Why the engine or a call leg could not do what was asked: `SipError(SipError::Kind::Invite, "...")`.
class SipError {
 public:
  enum class Kind {
    Config,
    Transport,
    Invite,
    PortAllocation,
    Sdp,
    Dialog,
    // The detail of each of these is the endpoint's name.
    UnknownTrunk,
    EndpointInactive,
    TrunkNotReady,
    EndpointExists,
    UnknownEndpoint,
  };

  SipError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }

  /// The detail inside the fixed text of the kind.
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T = void>
using SipResult = Result<T, SipError>;

}  // namespace kelvaron::sip
