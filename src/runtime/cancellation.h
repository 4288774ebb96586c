#pragma once

#include <memory>
#include <vector>

#include "runtime/flag.h"

namespace kelvaron::runtime {

struct Cancelled {};

/// Asks tasks to stop in their own time. Copies share the signal. A child fires with its parent, but not the other
/// way round.
///
/// Each wait takes the token's lock, so a loop that runs for every audio frame waits on a child of its own rather
/// than on a token that all calls share.
class CancellationToken {
 public:
  void cancel() const { state_->cancel(); }
  [[nodiscard]] bool is_cancelled() const { return state_->fired.value; }
  [[nodiscard]] CancellationToken child() const;

  /// Source: the token has fired.
  auto cancelled() const {
    return Condition(&state_->fired.changed, [state = state_] { return ready_if<Cancelled>(state->fired.value); });
  }

 private:
  struct State {
    void cancel();

    detail::WatchedBit fired;
    std::shared_ptr<State> parent;  // Keeps the chain whole when a token in the middle is dropped.
    std::mutex mutex;
    std::vector<std::weak_ptr<State>> children;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelvaron::runtime
