#include "sip/error.h"

namespace kelvaron::sip {

std::string SipError::to_string() const {
  switch (kind_) {
    case Kind::Config:
      return detail_;
    case Kind::Transport:
      return fmt::format("SIP transport error: {}", detail_);
    case Kind::Invite:
      return fmt::format("outbound INVITE failed: {}", detail_);
    case Kind::PortAllocation:
      return fmt::format("RTP port allocation failed: {}", detail_);
    case Kind::Sdp:
      return fmt::format("invalid SDP offer: {}", detail_);
    case Kind::Dialog:
      return fmt::format("dialog operation failed: {}", detail_);
    case Kind::UnknownTrunk:
      return fmt::format("unknown trunk: {}", detail_);
    case Kind::EndpointInactive:
      return fmt::format("endpoint '{}' is deactivated", detail_);
    case Kind::TrunkNotReady:
      return fmt::format("trunk '{}' is not registered", detail_);
    case Kind::EndpointExists:
      return fmt::format("endpoint '{}' already exists", detail_);
    case Kind::UnknownEndpoint:
      return fmt::format("unknown endpoint: {}", detail_);
  }
  std::unreachable();
}

}  // namespace kelvaron::sip
