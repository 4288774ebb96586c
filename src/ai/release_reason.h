#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"

namespace kelvaron::ai {

/// Why the AI side ended a call.
struct ReleaseReason {
  enum class Kind {
    SilenceTimeout,
    Remote,  ///< The service closed the connection.
    Error,   ///< The connection was gone when there was something to send.
    AgentTool,
    Transferred,
  };

  /// `AgentTool`, `Transferred { destination: "+33123456789" }`
  [[nodiscard]] std::string to_string() const;
  bool operator==(const ReleaseReason&) const = default;

  Kind kind;
  std::string destination;  ///< Only of Transferred.
};

/// Where the session leaves its reason for the call leg. Copies share it, across threads; the last writer wins.
class ReleaseReasonSlot {
 public:
  void set(ReleaseReason reason) const { *reason_->lock() = std::move(reason); }
  [[nodiscard]] std::optional<ReleaseReason> get() const { return reason_->copy(); }

 private:
  using Shared = base::Guarded<std::optional<ReleaseReason>>;

  std::shared_ptr<Shared> reason_ = std::make_shared<Shared>();
};

}  // namespace kelvaron::ai
