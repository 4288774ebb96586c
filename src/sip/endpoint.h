#pragma once

#include "base/guarded.h"
#include "core/config.h"
#include "runtime/cancellation.h"
#include "sip/endpoint_status.h"
#include "sip/stack/stack_handle.h"

namespace kelvaron::sip {

class Allowlist;
class EventBus;
class NatState;
struct SipCounters;

/// The parts of the engine that an endpoint's tasks use. They hold these rather than the engine, which owns them.
struct EndpointServices {
  StackHandle stack;
  std::shared_ptr<NatState> nat;
  std::shared_ptr<Allowlist> allowlist;
  std::shared_ptr<SipCounters> counters;
  std::shared_ptr<EventBus> events;
};

/// One running trunk, shared by the registry and the trunk's own tasks.
struct Endpoint {
  struct Health {
    RegistrationState registration = RegistrationState::Connecting;
    std::optional<uint16_t> refusal;
    std::optional<Instant> registered_until;
    Liveness liveness = Liveness::Unknown;
    std::optional<Duration> round_trip;
    std::optional<base::UtcTime> last_seen;
  };

  const core::TrunkConfig trunk;
  const EndpointSource source;
  const EndpointServices services;
  const runtime::CancellationToken stop;
  base::Guarded<Health> health;
};

}  // namespace kelvaron::sip
