#pragma once

#include "base/guarded.h"
#include "runtime/channel.h"
#include "sip/counters.h"
#include "sip/events.h"

namespace kelvaron::sip {

/// The receiving side of the EventBus.
class EventReceiver {
 public:
  EventReceiver() = default;
  EventReceiver(runtime::Receiver<SipEvent> critical, runtime::Receiver<SipEvent> observations)
      : critical_(std::move(critical)), observations_(std::move(observations)) {}

  /// The next event, critical ones first; nothing once the engine has stopped and all have been taken. Giving up the
  /// wait loses no event. The receiver must outlive it.
  Task<std::optional<SipEvent>> next_event();

 private:
  runtime::Receiver<SipEvent> critical_;
  runtime::Receiver<SipEvent> observations_;
};

/// Carries events from the engine and the call legs to the daemon, without ever making the sender wait. Calls and
/// their ends are critical and always queued; registration changes are dropped when the daemon falls behind.
class EventBus {
 public:
  explicit EventBus(std::shared_ptr<SipCounters> counters) : counters_(std::move(counters)) {}

  /// Events published before this, after close, or once the receiver has gone are dropped silently.
  [[nodiscard]] EventReceiver open();
  void close();

  /// From any thread.
  void publish(SipEvent event);

 private:
  struct Senders {
    runtime::Sender<SipEvent> critical;
    runtime::Sender<SipEvent> observations;
  };

  void count_drop();

  std::shared_ptr<SipCounters> counters_;
  base::Guarded<Senders> senders_;
  base::Guarded<std::optional<Instant>> last_warning_;
};

}  // namespace kelvaron::sip
