#pragma once

#include <map>
#include <memory>

#include "base/guarded.h"
#include "base/time.h"
#include "runtime/cancellation.h"

namespace kelvaron::net {

/// What each open connection of a server is doing, so that when every slot is taken a new client can be let in by
/// closing the connection that loses least: the one idle longest between requests, failing that the one whose request
/// head has been coming in longest. A connection whose request is being answered is never chosen, so no handler is
/// cut short and no response is lost. Connections live on several loops: every member may be called from any.
class ConnectionLedger {
 public:
  enum class Phase {
    Idle,       ///< Waiting for a request to begin, on a new connection or one kept alive.
    Head,       ///< A request head is coming in.
    Answering,  ///< A handler has the request, or the response is being sent.
  };

 private:
  struct Line {
    Phase phase = Phase::Idle;
    Instant since;
    uint64_t order = 0;  ///< Tells apart lines entered at the same instant: the lower came first.
    bool chosen = false;
    runtime::CancellationToken closing;
  };

  struct State {
    uint64_t next_order = 0;
    std::map<uint64_t, Line> lines;
  };

 public:
  /// One connection's line, struck out when destroyed.
  class Entry {
   public:
    Entry(Entry&& other) noexcept
        : state_(std::move(other.state_)), key_(other.key_), closing_(std::move(other.closing_)) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry();

    /// Records that the connection has moved to `phase`, now. False once the connection has been chosen to close:
    /// it must then close without serving more.
    [[nodiscard]] bool enter(Phase phase) const;

    /// Fires when the connection has been chosen to close.
    [[nodiscard]] const runtime::CancellationToken& closing() const { return closing_; }

   private:
    friend ConnectionLedger;
    Entry(std::shared_ptr<base::Guarded<State>> state, uint64_t key, runtime::CancellationToken closing)
        : state_(std::move(state)), key_(key), closing_(std::move(closing)) {}

    std::shared_ptr<base::Guarded<State>> state_;
    uint64_t key_;
    runtime::CancellationToken closing_;
  };

  /// A new connection, idle from now.
  [[nodiscard]] Entry open() const;

  /// Chooses the connection to close to make room and tells it to close; false when every connection is answering.
  /// The chosen one gives its slot back as it ends, on its own loop.
  bool close_one() const;

 private:
  std::shared_ptr<base::Guarded<State>> state_ = std::make_shared<base::Guarded<State>>();
};

}  // namespace kelvaron::net
