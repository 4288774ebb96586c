#include "sip/event_bus.h"

#include "base/log.h"
#include "runtime/select.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view log_target = "kelvaron_sip::event_bus";
constexpr size_t observation_capacity = 256;
constexpr Duration warning_period = 5s;

}  // namespace

Task<std::optional<SipEvent>> EventReceiver::next_event() {
  while (critical_ || observations_) {
    auto taken = co_await runtime::select_in_order(critical_.recv(), observations_.recv());
    const bool is_critical = taken.index() == 0;
    auto& event = is_critical ? std::get<0>(taken) : std::get<1>(taken);
    if (event) co_return std::move(event);
    (is_critical ? critical_ : observations_).reset();
  }
  co_return std::nullopt;
}

EventReceiver EventBus::open() {
  auto critical = runtime::unbounded_channel<SipEvent>();
  auto observations = runtime::channel<SipEvent>(observation_capacity);
  *senders_.lock() = {std::move(critical.first), std::move(observations.first)};
  return {std::move(critical.second), std::move(observations.second)};
}

void EventBus::close() {
  *senders_.lock() = {};
}

void EventBus::publish(SipEvent event) {
  const Senders senders = senders_.copy();
  const auto& sender = std::holds_alternative<RegistrationChanged>(event) ? senders.observations : senders.critical;
  if (sender.try_send(std::move(event)) == runtime::SendStatus::Full) count_drop();
}

void EventBus::count_drop() {
  const uint64_t dropped = ++counters_->event_bus_drops;
  const auto last_warning = last_warning_.lock();
  if (*last_warning && runtime::now() - **last_warning < warning_period) return;
  *last_warning = runtime::now();
  LOG_WARN(log_target, "SIP event bus full, dropping registration changes", {"dropped", dropped});
}

}  // namespace kelvaron::sip
