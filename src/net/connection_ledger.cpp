#include "net/connection_ledger.h"

#include <tuple>

#include "runtime/clock.h"

namespace kelvaron::net {

ConnectionLedger::Entry::~Entry() {
  if (state_) state_->lock()->lines.erase(key_);
}

bool ConnectionLedger::Entry::enter(Phase phase) const {
  const auto state = state_->lock();
  Line& line = state->lines.at(key_);
  if (line.chosen) return false;
  line.phase = phase;
  line.since = runtime::now();
  line.order = state->next_order++;
  return true;
}

ConnectionLedger::Entry ConnectionLedger::open() const {
  const auto state = state_->lock();
  const uint64_t key = state->next_order++;
  const Line& line = state->lines[key] = {.since = runtime::now(), .order = key};
  return {state_, key, line.closing};
}

bool ConnectionLedger::close_one() const {
  runtime::CancellationToken closing;
  {
    const auto state = state_->lock();
    // Idle before Head, and within a phase the one that entered it first.
    const auto rank = [](const Line& line) { return std::tuple(line.phase, line.since, line.order); };
    Line* chosen = nullptr;
    for (auto& [key, line] : state->lines) {
      if (line.chosen || line.phase == Phase::Answering) continue;
      if (!chosen || rank(line) < rank(*chosen)) chosen = &line;
    }
    if (!chosen) return false;
    chosen->chosen = true;
    closing = chosen->closing;
  }
  closing.cancel();  // Outside the lock: it wakes the connection's loop.
  return true;
}

}  // namespace kelvaron::net
