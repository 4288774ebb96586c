#include "net/connection_ledger.h"

#include <gmock/gmock.h>

#include <functional>

namespace kelvaron::net {
namespace {

using Phase = ConnectionLedger::Phase;

const IpAddress holder = IpAddress::loopback();
const IpAddress newcomer = IpAddress::parse("127.0.0.2").value();

// A connection chosen to make room hears of it either as it polls for the notice or as it moves to its next phase.
// Either way it closes, so the choice must stand: the newcomer then takes its slot, and the close is counted.
TEST(ConnectionLedger, AChoiceStandsOnceTheChosenOneHasHeardOfIt) {
  const std::pair<const char*, std::function<bool(const ConnectionLedger::Entry&)>> ways[] = {
      {"the notice", [](const ConnectionLedger::Entry& entry) { return entry.closing().poll().has_value(); }},
      {"its next phase", [](const ConnectionLedger::Entry& entry) { return !entry.enter(Phase::Answering); }},
  };
  for (const auto& [way, hear] : ways) {
    const ConnectionLedger ledger(1);
    const ConnectionLedger::Entry entry = ledger.open(holder);
    ASSERT_TRUE(entry.enter(Phase::Idle));
    const auto chosen = ledger.close_one(newcomer);
    ASSERT_TRUE(chosen) << way;
    ASSERT_TRUE(hear(entry)) << way;
    EXPECT_FALSE(ledger.withdraw(*chosen)) << "heard through " << way;
  }
  // Until it has heard, the choice may be taken back, and it goes on as before.
  const ConnectionLedger ledger(1);
  const ConnectionLedger::Entry entry = ledger.open(holder);
  const auto chosen = ledger.close_one(newcomer);
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(ledger.withdraw(*chosen));
  EXPECT_TRUE(entry.enter(Phase::Head));
}

}  // namespace
}  // namespace kelvaron::net
