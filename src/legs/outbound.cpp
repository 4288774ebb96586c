#include "legs/outbound.h"

#include <algorithm>

#include "base/text.h"
#include "legs/log_targets.h"
#include "legs/outbound_leg.h"
#include "sip/trunk.h"

namespace kelvaron::legs {
namespace {

using sip::SipError;
using sip::SipResult;

constexpr uint8_t telephone_event_payload_type = 101;

auto invite_failure(std::string text) {
  return fail(SipError(SipError::Kind::Invite, std::move(text)));
}

/// Trunks want the international prefix, not "+".
std::string dialled_form(std::string_view number) {
  number = base::trim(number);
  return number.starts_with('+') ? fmt::format("00{}", number.substr(1)) : std::string(number);
}

Result<sip::Uri> number_uri(std::string_view number, std::string_view domain) {
  TRY_ASSIGN(const std::string user, dialled_number(number));
  return sip::Uri::make(user, domain);
}

SipResult<sip::Uri> as_uri_of(std::string_view role, Result<sip::Uri> uri) {
  if (!uri) return invite_failure(fmt::format("invalid {} URI: {}", role, uri.error()));
  return std::move(*uri);
}

/// All of the INVITE but its offer.
Task<SipResult<sip::InviteOptions>> address_invite(sip::SipEngine engine, const core::TrunkConfig* trunk,
                                                   const OutboundCallRequest* request) {
  sip::InviteOptions invite{.credentials = sip::credentials(*trunk),
                            .through_proxy = sip::has_outbound_proxy(*trunk),
                            .call_id = request->sip_call_id.value_or("kelvaron-" + base::random_hex(8))};
  const std::string domain = sip::uri_domain(*trunk);
  const std::string& user = sip::auth_username(*trunk);
  CO_TRY_ASSIGN(invite.caller, as_uri_of("caller", request->caller_id ? number_uri(*request->caller_id, domain)
                                                                      : sip::Uri::make(user, domain)));
  CO_TRY_ASSIGN(invite.callee, as_uri_of("callee", number_uri(request->destination, domain)));

  const auto target = co_await sip::resolve_signalling_target(*trunk);
  if (!target) co_return invite_failure(target.error().to_string());
  invite.destination = *target;
  // Which of our addresses to announce can depend on where the trunk is.
  const net::SocketAddress own_address = engine.nat().announced_addr(target->ip);
  CO_TRY_ASSIGN(invite.contact, as_uri_of("contact", sip::Uri::make(user, own_address.to_string())));
  co_return invite;
}

LegMediaMode agent_or_echo(const ai::AiBackendRegistry* backends, const std::string& call_id,
                           std::optional<AiCallContext> agent) {
  if (!agent) return Echo{};
  if (auto backend = backends != nullptr ? backends->resolve(agent->backend) : nullptr) {
    return OpenAiAfterAnswer{std::move(*agent), std::move(backend)};
  }
  LOG_WARN(outbound_log, "aucun backend IA résolu pour cet appel; repli en echo", {"call_id", call_id},
           {"backend", base::debug_text(agent->backend)});
  return Echo{};
}

}  // namespace

// What RFC 3261 §25.1 lets stand in a user part, and the "#" of the keypad. Anything else could be escaped, but is no
// number.
Result<std::string> dialled_number(std::string_view number) {
  const auto fits = [](char c) {
    return base::is_ascii_alnum(c) || std::string_view("-_.!~*'()&=+$,;?/#").contains(c);
  };
  std::string dialled = dialled_form(number);
  if (std::ranges::all_of(dialled, fits)) return dialled;
  return fail(base::Error(fmt::format("forbidden character in {}", base::quoted(number))));
}

Task<SipResult<OutboundCallHandle>> place_call(sip::SipEngine engine, core::TrunkConfig trunk,
                                               OutboundCallRequest request) {
  CO_TRY_ASSIGN(sip::InviteOptions invite, co_await address_invite(engine, &trunk, &request));
  CO_TRY_ASSIGN(RtpLeaseGuard port, co_await RtpLeaseGuard::acquire(engine));
  const net::SocketAddress announced = co_await engine.announced_rtp_addr(&port.rtp_socket(), invite.destination.ip);
  invite.sdp_offer = sip::build_sdp_offer(announced, request.codecs, telephone_event_payload_type);

  auto placed = engine.dialogs().invite(invite);
  if (!placed) co_return invite_failure(fmt::format("invite: {}", placed.error()));
  ++engine.counters().outbound_invites;
  const std::string& call_id = invite.call_id;
  LOG_INFO(outbound_log, "outbound INVITE sent", {"call_id", call_id}, {"trunk", trunk.name},
           {"destination", dialled_form(request.destination)}, {"dest", invite.destination},
           {"local_rtp_port", port.rtp_port()});

  if (request.ai) request.ai->dial_hosts = sip::dial_hosts(trunk);
  auto transfer = request.ai ? request.ai->transfer : std::nullopt;
  LegMediaMode chosen = agent_or_echo(request.ai_backends.get(), call_id, std::move(request.ai));
  auto [report, events] = runtime::channel<CallLegEvent>(leg_event_capacity);
  OutboundCallHandle handle(call_id, placed->dialog, std::move(events), outbound_log, "hangup failed");
  runtime::spawn(
      outbound_leg_task({.call_id = call_id,
                         .engine = engine,
                         .trunk = std::move(trunk),
                         .port = std::move(port),
                         .invite = std::move(*placed),
                         .events = std::move(report),
                         .media_mode = std::move(request.media_mode).value_or(std::move(chosen)),
                         .media_settings = {.recordings_dir = std::move(request.recordings_dir),
                                            .rtp_timeout = request.rtp_timeout,
                                            .playout_ms = request.playout_ms,
                                            .noise = resolve_noise_layers(engine.config().noise, request.audio)},
                         .transfer = std::move(transfer)}));
  co_return handle;
}

}  // namespace kelvaron::legs
