// Decides, in a fixed order, whether an offered call is refused or answered. An IncomingCall that is dropped on any
// other path refuses itself with 486.

#include "call/controller.h"
#include "call/inbound_call.h"
#include "call/live_call.h"
#include "call/log_targets.h"

namespace kelvaron::call {
namespace {

constexpr SipRefusal busy_here = 486;
constexpr SipRefusal service_unavailable = 503;

void reject(sip::IncomingCall& incoming, SipRefusal code, std::string_view on_failure) {
  if (const auto rejected = incoming.reject(code); !rejected) {
    LOG_DEBUG(inbound_log, on_failure, {"call_id", incoming.call_id}, {"code", code}, {"error", rejected.error()});
  }
}

std::optional<legs::AiCallContext> build_inbound_ai_context(const InboundAgentContext& context,
                                                            const ControllerConfig& config) {
  std::optional<legs::AiCallContext> agent = agent_of(context, config);
  if (!agent) return std::nullopt;
  agent->audio = context.audio;
  agent->initial_silence = config.initial_silence;
  agent->playout_ms = config.playout_ms;
  agent->rtp_timeout = rtp_timeout_of(context.rtp_timeout_secs, config);
  if (context.recording) agent->recordings_dir = config.recordings_dir;
  return agent;
}

Task<> route_and_answer(SharedController controller, sip::IncomingCall incoming, InboundOffer offer) {
  const ControllerConfig& config = controller->config;
  const auto& [call_id, caller, did] = offer;
  auto route = config.routes->lookup(did);
  if (route && !route->trunk.empty() && !controller->sip.is_endpoint_active(route->trunk)) {
    LOG_INFO(inbound_log, "inbound rejected 503: endpoint deactivated", {"call_id", call_id}, {"did", did},
             {"endpoint", route->trunk});
    co_return reject(incoming, service_unavailable, "503 reject failed");
  }

  auto context = co_await call_inbound_webhook(config.webhook_timeout, controller->http_client, offer, std::move(route),
                                               config.payload_limits);
  if (!context) {
    LOG_INFO(inbound_log, "inbound call rejected", {"call_id", call_id}, {"caller", caller}, {"did", did},
             {"code", context.error()});
    co_return reject(incoming, context.error(), "reject failed");
  }

  LOG_INFO(inbound_log, "inbound route resolved; establishing AI then answering", {"call_id", call_id},
           {"caller", caller}, {"did", did}, {"agent_id", context->agent_id}, {"model", context->model});
  auto claim = co_await claim_inbound_call(controller, *context, offer);
  if (!claim) co_return reject(incoming, claim.error(), "claim reject failed");
  const runtime::Flag answered;
  auto leg = co_await legs::answer_with_ai(std::move(incoming), build_inbound_ai_context(*context, config),
                                           config.ai_backends, answered, controller->shutdown_signal);
  if (!leg) {
    LOG_INFO(inbound_log, "inbound call not established", {"call_id", call_id}, {"error", leg.error()});
    if (answered.is_set()) co_return co_await record_broken_answer(controller, std::move(*context), std::move(*claim));
    co_return co_await withdraw_inbound_call(controller, call_id);
  }
  co_await run_inbound_call(controller, std::move(*leg), std::move(*context), std::move(*claim));
}

Task<> admit(SharedController controller, sip::IncomingCall incoming) {
  InboundOffer offer{incoming.call_id, incoming.caller, incoming.did};
  LOG_DEBUG(inbound_log, "routing incoming call", {"call_id", offer.call_id}, {"caller", offer.caller},
            {"did", offer.did});
  if (!*controller->projection_ready) {
    LOG_INFO(inbound_log, "inbound rejected 503: call controller not reconciled/ready", {"call_id", offer.call_id});
    co_return reject(incoming, service_unavailable, "503 reject (not reconciled) failed");
  }
  const auto slot = controller->admission.admit_call(Direction::inbound);
  if (!slot) co_return reject(incoming, busy_here, "486 reject (max concurrency) failed");
  co_await route_and_answer(controller, std::move(incoming), std::move(offer));
}

Task<> inbound_coordination(SharedController controller, sip::IncomingCall incoming,
                            runtime::Receiver<RunningCleanupGuard> gate) {
  std::optional<RunningCleanupGuard> running = co_await gate.recv();
  if (!running) co_return;
  const std::string call_id = incoming.call_id;
  co_await admit(controller, std::move(incoming));
  if (const auto released = co_await running->release(); !released) {
    LOG_ERROR(controller_log, "Failed to release running call on normal path in inbound coordination",
              {"call_id", call_id}, {"error", released.error()});
    controller->fail_closed();
  }
}

/// The coordination waits at its gate until the shutdown can find it in the registry of running tasks. The guard of
/// that entry is what passes through the gate; if the gate closes instead, the call is dropped.
Task<> register_inbound_running(SharedController controller, std::string call_id, runtime::AbortHandle coordination,
                                runtime::OneshotSender<RunningCleanupGuard> gate) {
  const StateActorHandle& state_actor = controller->state_actor;
  if (const auto reserved = co_await state_actor.request(&CallProjection::reserve_running, call_id); !reserved) {
    LOG_ERROR(controller_log, "Failed to reserve running in inbound coordination", {"call_id", call_id},
              {"error", reserved.error()});
    co_return;
  }
  RunningCleanupGuard running(call_id, state_actor);
  const auto registered =
      co_await state_actor.request(&CallProjection::register_running, call_id, coordination, std::nullopt);
  if (!registered) {
    LOG_ERROR(controller_log, "Failed to register running in inbound coordination", {"call_id", call_id},
              {"error", registered.error()});
    controller->fail_closed();
  } else if (!gate.send(std::move(running))) {
    LOG_ERROR(controller_log, "Failed to send to gate_tx in inbound coordination, failing closed",
              {"call_id", call_id});
    controller->fail_closed();
  }
}

}  // namespace

void CallController::admit_inbound(sip::IncomingCall incoming) const {
  std::string call_id = incoming.call_id;
  if (is_shutting_down() || !is_projection_ready()) {
    LOG_WARN(controller_log,
             is_shutting_down() ? "daemon shutting down; refusing new inbound call"
                                : "controller not ready; refusing new inbound call",
             {"call_id", call_id});
    std::ignore = incoming.reject(service_unavailable);
    return;
  }
  auto [open_gate, gate] = runtime::oneshot<RunningCleanupGuard>();
  runtime::Loop& loop = runtime::Loop::current().runtime().next_loop();
  const auto coordination = runtime::spawn_on(loop, inbound_coordination(inner_, std::move(incoming), std::move(gate)));
  runtime::spawn_on(loop, register_inbound_running(inner_, std::move(call_id), coordination, std::move(open_gate)));
}

}  // namespace kelvaron::call
