#include "legs/inbound.h"

#include "legs/inbound_supervisor.h"
#include "legs/log_targets.h"

namespace kelvaron::legs {
namespace {

using sip::IncomingCall;
using sip::SipError;
using sip::SipResult;
using enum SipError::Kind;

constexpr uint16_t temporarily_unavailable = 480;
constexpr uint16_t service_unavailable = 503;

void log_answer(std::string_view message, const IncomingCall& call, uint16_t local_rtp_port) {
  LOG_INFO(answer_log, message, {"call_id", call.call_id}, {"did", call.did}, {"caller", call.caller},
           {"codec", log_name(call.remote_sdp.codec)}, {"local_rtp_port", local_rtp_port});
}

struct Refused {};

/// As admission refuses a call once the daemon shuts down. Before the claim the call refuses itself; after it, its
/// dialog does.
SipError refuse_at_shutdown(IncomingCall* call) {
  LOG_WARN(answer_log, "daemon shutting down; refusing inbound call before its answer (503)",
           {"call_id", call->call_id});
  if (!call->reject(service_unavailable)) std::ignore = call->dialog.reject(service_unavailable);
  return SipError(Dialog, "refused: the daemon is shutting down");
}

Task<SipResult<LegMediaMode>> establish_agent(IncomingCall* call, const AiCallContext* agent,
                                              const ai::AiBackendRegistry* backends, media::PlayoutClock clock,
                                              runtime::CancellationToken shutdown) {
  const std::string& call_id = call->call_id;
  const auto backend = backends != nullptr ? backends->resolve(agent->backend) : nullptr;
  if (!backend) {
    LOG_WARN(answer_log, "inbound AI backend unresolved; falling back to echo", {"call_id", call_id},
             {"backend", base::debug_text(agent->backend)});
    co_return Echo{};
  }

  auto first = co_await runtime::select(backend->open_session(build_ai_session_request(call_id, *agent, true, clock)),
                                        call->cancel.cancelled(), runtime::tagged<Refused>(shutdown.cancelled()));
  if (std::holds_alternative<Refused>(first)) co_return fail(refuse_at_shutdown(call));
  auto* const opened = std::get_if<0>(&first);
  if (opened == nullptr) {
    LOG_DEBUG(answer_log, "incoming call cancelled during AI establishment", {"call_id", call_id});
    std::ignore = call->claim();  // There is nothing left to refuse.
    co_return fail(SipError(Dialog, "call cancelled during AI establishment"));
  }
  if (!*opened) {
    LOG_WARN(answer_log, "AI session establishment failed; rejecting 480", {"call_id", call_id},
             {"error", opened->error()});
    std::ignore = call->reject(temporarily_unavailable);
    co_return fail(SipError(Transport, fmt::format("établissement session IA: {}", opened->error())));
  }
  co_return ReadyAiSession{std::move(**opened)};
}

Task<SipResult<>> wait_out_answer_delay(IncomingCall* call, runtime::CancellationToken shutdown) {
  const Instant due = base::saturating_add(call->received_at, call->answer_delay);
  if (runtime::now() >= due) co_return {};
  const auto first = co_await runtime::select(runtime::sleep_until(due), call->cancel.cancelled(),
                                              runtime::tagged<Refused>(shutdown.cancelled()));
  if (std::holds_alternative<runtime::Elapsed>(first)) co_return {};
  if (std::holds_alternative<Refused>(first)) co_return fail(refuse_at_shutdown(call));
  LOG_DEBUG(answer_log, "incoming call cancelled during answer delay; not sending 200 OK", {"call_id", call->call_id});
  co_return fail(SipError(Dialog, "call cancelled during answer delay"));
}

/// Sends the 200 OK of a claimed call, and gives the port that it announced. Once the daemon shuts down, the call gets
/// 503 instead, as admission would have given it.
Task<SipResult<RtpLeaseGuard>> answer(IncomingCall* call, runtime::CancellationToken shutdown) {
  CO_TRY_ASSIGN(RtpLeaseGuard port, co_await RtpLeaseGuard::acquire(call->engine));
  const net::SocketAddress announced = co_await call->engine.announced_rtp_addr(&port.rtp_socket(), call->source.ip);
  if (shutdown.is_cancelled()) co_return fail(refuse_at_shutdown(call));

  sip::Headers headers = call->session_timer ? call->session_timer->response_headers() : sip::Headers();
  headers.insert(headers.begin(), {"Content-Type", std::string(sip::sdp_content_type)});
  const auto accepted = call->dialog.accept(std::move(headers), sip::build_sdp_answer(announced, call->remote_sdp));
  if (!accepted) co_return fail(SipError(Dialog, fmt::format("accept failed: {}", accepted.error())));
  log_answer("incoming call answered (200 OK)", *call, port.rtp_port());
  co_return port;
}

std::optional<runtime::Flag> start_session_timer(const IncomingCall& call) {
  if (!call.session_timer) return std::nullopt;
  return sip::SessionTimer::start(call.call_id, call.session_timer->interval, call.dialog.refreshed(), call.cancel);
}

LegMediaSettings media_settings(const IncomingCall& call, const AiCallContext& context, media::PlayoutClock clock) {
  return {.recordings_dir = context.recordings_dir,
          .rtp_timeout = context.rtp_timeout,
          .playout_ms = context.playout_ms,
          .noise = resolve_noise_layers(call.engine.config().noise, context.audio),
          .playout_clock = std::move(clock),
          .initial_silence = context.initial_silence};
}

}  // namespace

// Until the supervisor starts, `incoming` holds the only handle of the dialog. So leaving on any path after the claim
// abandons the dialog, which sends the 503 or the BYE.
Task<SipResult<InboundCallHandle>> answer_with_ai(IncomingCall incoming, std::optional<AiCallContext> context,
                                                  std::shared_ptr<const ai::AiBackendRegistry> backends,
                                                  runtime::Flag answered, runtime::CancellationToken shutdown) {
  const media::PlayoutClock clock;
  LegMediaMode mode;
  if (context) {
    // The trunk that sent the call is the one that dials what its agent transfers to.
    context->dial_hosts = incoming.engine.endpoints().dial_hosts_at(incoming.source.ip);
    CO_TRY_ASSIGN(mode, co_await establish_agent(&incoming, &*context, backends.get(), clock, shutdown));
  } else {
    context.emplace();
  }
  CO_TRY(incoming.claim());
  CO_TRY(co_await wait_out_answer_delay(&incoming, shutdown));
  CO_TRY_ASSIGN(RtpLeaseGuard port, co_await answer(&incoming, shutdown));
  answered.set();
  auto session_expired = start_session_timer(incoming);

  auto media = co_await connect_leg_media(
      incoming.engine, incoming.call_id, &port,
      {.sdp = incoming.remote_sdp, .sip_ip = incoming.source.ip, .hold = incoming.dialog.peer_hold()},
      media_settings(incoming, *context, clock), std::move(mode));
  if (!media) {
    LOG_WARN(answer_log, "media setup failed after 200 OK, hanging up (BYE)", {"call_id", incoming.call_id},
             {"error", media.error()});
    co_await hang_up(incoming.dialog, incoming.call_id, base::LogLevel::Debug, answer_log,
                     "hangup after media failure failed");
    co_return fail(SipError(Transport, media.error().to_string()));
  }
  log_answer("incoming call answered, media up", incoming, port.rtp_port());
  co_return spawn_inbound_call({.port = std::move(port),
                                .leg = {.call_id = incoming.call_id,
                                        .log_target = inbound_log,
                                        .engine = incoming.engine,
                                        .dialog = incoming.dialog,
                                        .media = std::move(*media),
                                        .transfer = std::move(context->transfer),
                                        .session_expired = std::move(session_expired)}});
}

}  // namespace kelvaron::legs
