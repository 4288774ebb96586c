#include "net/connection_ledger.h"

#include <tuple>

#include "runtime/clock.h"

namespace kelvaron::net {

ConnectionLedger::Entry::~Entry() {
  if (!state_) return;
  const auto state = state_->lock();
  const auto line = state->lines.find(key_);
  if (--line->second.holder->second == 0) state->held.erase(line->second.holder);
  state->lines.erase(line);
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

ConnectionLedger::Entry ConnectionLedger::open(const IpAddress& peer) const {
  const auto state = state_->lock();
  const uint64_t key = state->next_order++;
  const auto holder = state->held.try_emplace(peer, 0).first;
  ++holder->second;
  const Line& line = state->lines[key] = {.holder = holder, .since = runtime::now(), .order = key};
  return {state_, key, line.told};
}

std::optional<uint64_t> ConnectionLedger::close_one(const IpAddress& newcomer) const {
  std::shared_ptr<runtime::WaitQueue> told;
  uint64_t chosen_key = 0;
  {
    const auto state = state_->lock();
    const auto own = state->held.find(newcomer);
    const size_t holds = own == state->held.end() ? 0 : own->second;
    // One that holds none is under its share however many hold some. The share is rounded down: when the slots do not
    // divide evenly, an address at its share would take a slot from one just over it, which would take it back.
    if (holds > 0 && holds >= state->slots / state->held.size()) return std::nullopt;
    // The address that holds the most goes first. Among its connections: idle first; then a head that is coming in and
    // a connection that has sent nothing yet alike, by their age; within each, the one that entered it first.
    const auto rank = [](const Line& line) { return std::tuple(line.phase != Phase::Idle, line.since, line.order); };
    const auto goes_before = [&rank](const Line& line, const Line& other) {
      if (line.holder->second != other.holder->second) return line.holder->second > other.holder->second;
      return rank(line) < rank(other);
    };
    Line* chosen = nullptr;
    for (auto& [key, line] : state->lines) {
      // Never from an address that holds no more than the newcomer's: the shortage would only change hands.
      if (line.chosen || line.phase == Phase::Answering || line.holder->second <= holds) continue;
      if (!chosen || goes_before(line, *chosen)) {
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
