#pragma once

#include <optional>
#include <variant>

#include "firewall/firewall_error.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"

namespace kelvaron::firewall {

using Reply = runtime::OneshotSender<FirewallResult<>>;

struct Open {
  uint16_t port;
  uint64_t generation;
  Reply reply;
};

struct Close {
  uint16_t port;
  uint64_t generation;
};

struct Shutdown {
  Reply reply;
};

using FirewallCommand = std::variant<Open, Close, Shutdown>;

/// Tells apart the successive openings of a port, so that a late Close cannot shut out the next call. Never 0.
[[nodiscard]] uint64_t next_lease_generation();

struct FirewallLease;

/// How calls reach the firewall's worker, from any thread. Copies share the channel. A new one is that of the disabled
/// firewall: everything succeeds and nothing is done.
class FirewallHandle {
 public:
  FirewallHandle() = default;
  explicit FirewallHandle(runtime::Sender<FirewallCommand> sender) : sender_(std::move(sender)) {}

  [[nodiscard]] bool enabled() const { return static_cast<bool>(sender_); }

  /// Returns once packets pass to the port; with no lease when the firewall is disabled. An opening that fails or is
  /// abandoned is undone.
  Task<FirewallResult<std::optional<FirewallLease>>> open(uint16_t port) const { return open_port(*this, port); }

  /// Never waits. A Close for which the channel has no room is logged and lost.
  void close(uint16_t port, uint64_t generation) const;

  /// Has the worker close every port and stop.
  Task<FirewallResult<>> shutdown(Duration budget) const { return shut_down(*this, budget); }

 private:
  // These take a copy, so that the tasks need not outlive the handle that made them.
  static Task<FirewallResult<std::optional<FirewallLease>>> open_port(FirewallHandle handle, uint16_t port);
  static Task<FirewallResult<>> shut_down(FirewallHandle handle, Duration budget);

  runtime::Sender<FirewallCommand> sender_;
};

/// An open port. It does not close by itself: its holder calls `handle.close(port, generation)`.
struct FirewallLease {
  FirewallHandle handle;
  uint16_t port;
  uint64_t generation;
};

}  // namespace kelvaron::firewall
