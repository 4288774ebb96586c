#pragma once

#include <map>
#include <memory>
#include <optional>

#include "base/guarded.h"
#include "base/time.h"
#include "net/address.h"
#include "runtime/source.h"

namespace kelvaron::net {

/// What each open connection of a server is doing and where it comes from, so that when every slot is taken a new
/// client can be let in by closing the connection that loses least, while the slots stay shared among the addresses.
///
/// An address's fair share is the slots divided among the addresses that hold any, rounded down. A client from an
/// address that already holds that many makes no room, and nothing is closed for it: clients that each take all they
/// can and connect again at once when closed would otherwise close each other's connections, and anyone else's, in
/// turn. A client under its share, as one from an address that holds none always is, is let in by closing a
/// connection of the address that holds the most: the one idle longest between requests, failing that the oldest of
/// those whose request has not yet been read, whether its head is coming in or nothing has arrived since it was
/// accepted. So a client that has only just connected, and has had no time to send, is never the first of its address
/// to go. A connection whose request is being answered is never chosen, so no handler is cut short and no response is
/// lost; when each of that address's connections is, the address next in holdings gives one, but never an address
/// that holds no more than the newcomer's own.
/// Connections live on several loops: every member may be called from any.
class ConnectionLedger {
 public:
  enum class Phase {
    Idle,       ///< Waiting for the next request on a connection kept alive.
    Opened,     ///< Accepted, and nothing received yet.
    Head,       ///< A request head is coming in.
    Answering,  ///< A handler has the request, or the response is being sent.
  };

  /// The notice that a connection has taken: it closes without serving more.
  struct Closing {};

 private:
  /// How many lines each address has; one that has none is not there.
  using Holdings = std::map<IpAddress, size_t>;

  struct Line {
    Holdings::iterator holder;
    Phase phase = Phase::Opened;
    Instant since;
    uint64_t order = 0;  ///< Tells apart lines entered at the same instant: the lower came first.
    bool chosen = false;
    bool leaving = false;  ///< The connection has taken the notice; it can no longer be withdrawn.
    std::shared_ptr<runtime::WaitQueue> told = std::make_shared<runtime::WaitQueue>();
  };

  struct State {
    size_t slots = 0;
    uint64_t next_order = 0;
    std::map<uint64_t, Line> lines;
    Holdings held;
  };

 public:
  /// One connection's line, struck out when destroyed.
  class Entry {
   public:
    Entry(Entry&& other) noexcept : state_(std::move(other.state_)), key_(other.key_), told_(std::move(other.told_)) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry();

    /// Records that the connection has moved to `phase`, now. False once the connection has been chosen to close:
    /// it has then taken the notice and must close without serving more.
    [[nodiscard]] bool enter(Phase phase) const;

    /// Source: the connection has been chosen to close, and takes the notice (`Closing`) as it is polled. Until it
    /// has, the choice may still be withdrawn.
    [[nodiscard]] auto closing() const {
      return runtime::Condition(told_.get(),
                                [state = state_, key = key_, told = told_] { return take_notice(*state, key); });
    }

   private:
    friend ConnectionLedger;
    Entry(std::shared_ptr<base::Guarded<State>> state, uint64_t key, std::shared_ptr<runtime::WaitQueue> told)
        : state_(std::move(state)), key_(key), told_(std::move(told)) {}

    static std::optional<Closing> take_notice(base::Guarded<State>& state, uint64_t key);

    std::shared_ptr<base::Guarded<State>> state_;
    uint64_t key_;
    std::shared_ptr<runtime::WaitQueue> told_;
  };

  /// For a server of so many slots.
  explicit ConnectionLedger(size_t slots) : state_(std::make_shared<base::Guarded<State>>(State{.slots = slots})) {}

  /// A connection just accepted from `peer`.
  [[nodiscard]] Entry open(const IpAddress& peer) const;

  /// Chooses the connection to close to make room for a new one from `newcomer`, and tells it to; empty when that
  /// address already holds its fair share, or when no connection that may go to make room for it can be closed: each
  /// is answering or already chosen. The chosen one gives its slot back as it ends, on its own loop.
  [[nodiscard]] std::optional<uint64_t> close_one(const IpAddress& newcomer) const;

  /// Takes back the choice of `chosen` if that connection has not yet taken the notice: true then, and it goes on as
  /// before. False once it is leaving or gone, when its slot is on its way back.
  [[nodiscard]] bool withdraw(uint64_t chosen) const;

 private:
  std::shared_ptr<base::Guarded<State>> state_;
};

}  // namespace kelvaron::net
