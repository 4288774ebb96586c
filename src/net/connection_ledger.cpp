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
  if (line.chosen) {
    line.leaving = true;
    return false;
  }
  line.phase = phase;
  line.since = runtime::now();
  line.order = state->next_order++;
  return true;
}

std::optional<ConnectionLedger::Closing> ConnectionLedger::Entry::take_notice(base::Guarded<State>& state,
                                                                              uint64_t key) {
  const auto locked = state.lock();
  Line& line = locked->lines.at(key);
  if (!line.chosen) return std::nullopt;
  line.leaving = true;
  return Closing{};
}

ConnectionLedger::Entry ConnectionLedger::open() const {
  const auto state = state_->lock();
  const uint64_t key = state->next_order++;
  const Line& line = state->lines[key] = {.since = runtime::now(), .order = key};
  return {state_, key, line.told};
}

std::optional<uint64_t> ConnectionLedger::close_one() const {
  std::shared_ptr<runtime::WaitQueue> told;
  uint64_t chosen_key = 0;
  {
    const auto state = state_->lock();
    // Idle first; then a head that is coming in and a connection that has sent nothing yet alike, by their age; within
    // each, the one that entered it first.
    const auto rank = [](const Line& line) { return std::tuple(line.phase != Phase::Idle, line.since, line.order); };
    Line* chosen = nullptr;
    for (auto& [key, line] : state->lines) {
      if (line.chosen || line.phase == Phase::Answering) continue;
      if (!chosen || rank(line) < rank(*chosen)) {
        chosen = &line;
        chosen_key = key;
      }
    }
    if (!chosen) return std::nullopt;
    chosen->chosen = true;
    told = chosen->told;
  }
  told->wake_all();  // Outside the lock: it wakes the connection's loop.
  return chosen_key;
}

bool ConnectionLedger::withdraw(uint64_t chosen) const {
  const auto state = state_->lock();
  const auto line = state->lines.find(chosen);
  if (line == state->lines.end() || line->second.leaving) return false;
  line->second.chosen = false;
  return true;
}

}  // namespace kelvaron::net
