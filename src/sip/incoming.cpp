#include "sip/incoming.h"

#include "base/log.h"
#include "runtime/clock.h"
#include "sip/event_bus.h"
#include "sip/stack/inbound_session.h"
#include "sip/stack/screening.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view log_target = "kelvaron_sip::incoming";

/// A call to a registered trunk is addressed to our Contact, and only its To tells which number was dialled.
std::string dialled_number(const SipEngine& engine, const Received& invite) {
  const std::string& user = invite.target.user();
  return printable(user.empty() || engine.endpoints().is_contact_user(user) ? invite.to.uri.user() : user);
}

void refuse(Stack& stack, const Received& request, const Message& response, std::string_view why) {
  LOG_INFO(log_target, "request refused", {"method", request.method}, {"call_id", printable(request.call_id)},
           {"source", request.source}, {"code", response.status}, {"reason", why});
  stack.respond(request, response);
}

void answer_invite(const SipEngine& engine, Stack& stack, Received invite) {
  const auto refuse_with = [&](uint16_t status, std::string_view why) {
    refuse(stack, invite, make_response(invite, status), why);
  };
  const auto refuse_with_offer = [&](const SdpRefusal& refusal) {
    refuse(stack, invite, refuse_offer(invite, refusal), refusal.to_string());
  };
  if (stack.has_call(invite.call_id)) return refuse_with(482, "the Call-ID is that of a live call");
  if (stack.ringing_count() >= engine.config().dispatch_limit) return refuse_with(503, "too many calls are ringing");
  ++engine.counters().invites_accepted;
  auto offer = parse_remote_sdp(invite.body, stack.hooks().interface_broadcasts());
  if (!offer) return refuse_with_offer(offer.error());
  // Our RTP socket is of the bind address's family: to another family no packet would leave.
  if (const auto refusal = family_refusal(offer->rtp.ip, engine.config().bind_ip)) return refuse_with_offer(*refusal);

  const auto link = std::make_shared<DialogLink>();
  CallOffer call{.call_id = printable(invite.call_id),
                 .did = dialled_number(engine, invite),
                 .caller = printable(invite.from.uri.shown_user()),
                 .source = invite.source,
                 .remote_sdp = std::move(*offer),
                 .answer_delay = engine.config().answer_delay,
                 .session_timer = session_expires_of(invite),
                 .dialog = ServerDialog(stack.handle(), link),
                 .cancel = link->ended,
                 .engine = engine};
  std::make_shared<InboundSession>(stack, link, std::move(invite), call.remote_sdp)->ring();
  call.received_at = runtime::now();
  engine.events().publish(IncomingCall(std::move(call)));
}

}  // namespace

void answer_request(const SipEngine& engine, Stack& stack, Received request) {
  const std::string& method = request.method;
  if (method == "REGISTER") ++engine.counters().inbound_register_rejected;
  if (method != "INVITE" && method != "OPTIONS") {
    return refuse(stack, request, refuse_method(request), "method not served");
  }
  if (const auto refusal = screen(request)) return refuse(stack, request, *refusal, reason_phrase(refusal->status));
  if (method == "OPTIONS") return stack.respond(request, answer_options(request));
  answer_invite(engine, stack, std::move(request));
}

CallEndReason call_end_reason(Termination termination) {
  switch (termination.reason) {
    case Termination::Reason::RemoteBye:
      return CallEndReason::RemoteBye;
    case Termination::Reason::Cancelled:
      return CallEndReason::Cancelled;
    case Termination::Reason::Timeout:
      return CallEndReason::Timeout;
    case Termination::Reason::Refused:
      return CallEndReason::Declined;
    case Termination::Reason::LocalBye:
      return CallEndReason::Other;
  }
  std::unreachable();
}

}  // namespace kelvaron::sip
