#include "legs/transfer.h"

#include "base/text.h"
#include "core/call_stats.h"
#include "legs/outbound.h"

namespace kelvaron::legs {
namespace {

using base::LogLevel;
using sip::DialogState;

/// The log messages of one of the two waits of a hairpin, by what happened to leg A.
struct WaitTexts {
  std::string_view hung_up;
  std::string_view media_dead;
  std::string_view session_expired;
  std::string_view other_state;
};

/// The directions differ in their log messages. That of an event which a direction cannot have is left empty.
struct TransferTexts {
  std::string_view refer_failed;
  std::string_view refer_rejected;
  std::string_view transfer_failed;
  std::string_view notify_timeout;
  std::string_view ended_after_refer;
  std::string_view placing;
  std::string_view placing_failed;
  WaitTexts setup;
  WaitTexts bridged;
  std::string_view leg_c_ended;
};

constexpr TransferTexts inbound_texts{
    .refer_failed = "inbound REFER failed",
    .refer_rejected = "inbound REFER rejected by remote",
    .transfer_failed = "inbound transfer failed, as notified by remote",
    .notify_timeout = "transfer notify timeout reached, sending BYE",
    .ended_after_refer = "remote ended call during transfer wait",
    .placing = "initiating hairpin transfer (placing second leg for inbound)",
    .placing_failed = "inbound hairpin place_call failed",
    .setup = {.hung_up = "inbound caller hung up during hairpin setup; cancelling second leg",
              .media_dead = "RTP timeout on inbound leg A during hairpin setup; cancelling second leg",
              .session_expired = "session expired on inbound leg A during hairpin setup; cancelling second leg"},
    .bridged = {.hung_up = "inbound leg A ended (remote BYE); cascading BYE to leg C",
                .media_dead = "RTP timeout on inbound leg A; cascading BYE to leg C",
                .session_expired = "session expired on inbound leg A; cascading BYE to leg C"},
    .leg_c_ended = "hairpin leg C ended; cascading BYE to inbound leg A"};

constexpr TransferTexts outbound_texts{
    .refer_failed = "outbound REFER failed",
    .refer_rejected = "outbound REFER rejected by remote",
    .transfer_failed = "outbound transfer failed, as notified by remote",
    .notify_timeout = "transfer notify timeout reached, hanging up",
    .ended_after_refer = "dialog terminated during transfer wait",
    .placing = "initiating hairpin transfer (placing second leg)",
    .placing_failed = "hairpin place_call failed",
    .setup = {.hung_up = "caller hung up during hairpin setup; cancelling second leg",
              .media_dead = "RTP timeout on leg A during hairpin setup; cancelling second leg",
              .other_state = "state during hairpin wait"},
    .bridged = {.hung_up = "leg A terminated; cascading BYE to leg C",
                .media_dead = "RTP timeout on leg A; cascading BYE to leg C",
                .other_state = "state during hairpin bridge"},
    .leg_c_ended = "leg C terminated; cascading BYE to leg A"};

void count_failure() {
  core::CallStats::global().transfers_failed.add();
}

bool is_hairpin(const AnsweredLeg& leg) {
  return leg.transfer && leg.transfer->is_hairpin();
}

/// Source: the next state of the leg's dialog, or nothing once it has ended. An inbound leg has only its end to tell.
auto next_state(AnsweredLeg& leg) {
  return runtime::transform(runtime::select_in_order(leg.states.recv(), leg.dialog.over().cancelled()),
                            [](auto next) -> std::optional<DialogState> {
                              auto* const state = std::get_if<0>(&next);
                              if (!state || !*state || (*state)->kind == DialogState::Kind::Terminated) return {};
                              return std::move(*state);
                            });
}

class Transfer {
 public:
  Transfer(AnsweredLeg& leg, std::string destination, const TransferTexts& texts)
      : leg_(leg), destination_(std::move(destination)), texts_(texts), log_(leg.log_target), id_(leg.call_id) {}

  Task<std::string_view> blind() {
    const bool transferred = co_await send_refer() && co_await wait_after_refer();
    if (!transferred) count_failure();
    co_await leg_.hang_up("hangup after transfer failed (dialog already terminated)", LogLevel::Debug);
    co_return transferred ? ReleasedBy::transferred : ReleasedBy::agent_tool;
  }

  Task<std::string_view> hairpin(core::TrunkConfig trunk, OutboundCallRequest request) {
    co_await leg_.media.task.ended();  // The pump holds the media until it has seen the agent's end too.
    auto handles = leg_.media.pump.media_handles.take();
    if (!handles) co_return co_await give_up("hairpin transfer: could not extract leg A media handles");

    request.sip_call_id = fmt::format("{}-c", id_);
    request.codecs = {leg_.media.endpoints.codec, core::Codec::Pcmu};
    request.media_mode = Bridge{std::move(*handles)};
    LOG_INFO(log_, texts_.placing, {"call_id", id_}, {"destination", destination_},
             {"leg_c_call_id", request.sip_call_id});
    auto leg_c = co_await place_call(leg_.engine, std::move(trunk), std::move(request));
    if (!leg_c) {
      LOG_WARN(log_, texts_.placing_failed, {"call_id", id_}, {"error", leg_c.error()});
      co_await fail_hairpin();
      co_return ReleasedBy::agent_tool;
    }
    if (!co_await wait_for_answer(&*leg_c)) co_return ReleasedBy::agent_tool;
    co_await wait_while_bridged(&*leg_c);
    co_return ReleasedBy::transferred;
  }

  /// For a hairpin that cannot start.
  Task<std::string_view> give_up(std::string_view why) {
    LOG_WARN(log_, why, {"call_id", id_});
    count_failure();
    co_await leg_.hang_up("hangup after failed transfer", LogLevel::Debug);
    co_return ReleasedBy::agent_tool;
  }

 private:
  /// True when the peer has accepted it.
  Task<bool> send_refer() {
    const std::string refer_to = refer_to_value(destination_);
    LOG_INFO(log_, "initiating blind transfer (REFER)", {"call_id", id_}, {"destination", destination_},
             {"refer_to", refer_to});
    const auto status = co_await leg_.dialog.request("REFER", {{"Refer-To", refer_to}});
    if (!status || !*status) {
      LOG_WARN(log_, texts_.refer_failed, {"call_id", id_},
               {"error", status ? "the call is no longer established" : status.error().to_string()});
      co_return false;
    }
    if (**status / 100 == 2) co_return true;
    LOG_WARN(log_, texts_.refer_rejected, {"call_id", id_}, {"code", **status});
    co_return false;
  }

  /// Gives the peer time to make the new call, until its NOTIFY tells a final status (RFC 3515 §2.4.5), it ends the
  /// call, or the time-out. False only when the final status is a failure: a peer that says nothing is taken at its
  /// word, the 202.
  Task<bool> wait_after_refer() {
    const uint64_t seconds = leg_.transfer.value_or(core::TransferConfig()).notify_timeout_secs;
    const Instant deadline = runtime::deadline_after(base::saturating_seconds(seconds));
    const runtime::Notify notified = leg_.dialog.transfer_notified();
    for (bool waiting = true; waiting;) {
      const auto next = co_await runtime::select(next_state(leg_), notified.notified(), runtime::sleep_until(deadline));
      if (const auto* state = std::get_if<0>(&next)) {
        if (*state) continue;
        LOG_DEBUG(log_, texts_.ended_after_refer, {"call_id", id_});
        waiting = false;
      } else if (std::holds_alternative<runtime::Notified>(next)) {
        LOG_DEBUG(log_, "transfer progress notified", {"call_id", id_}, {"code", leg_.dialog.transfer_status()});
        waiting = leg_.dialog.transfer_status() < 200;
      } else {
        LOG_DEBUG(log_, texts_.notify_timeout, {"call_id", id_}, {"notify_timeout", seconds});
        waiting = false;
      }
    }
    // A NOTIFY that came just before the call's end is read here all the same.
    const uint16_t status = leg_.dialog.transfer_status();
    if (status < 300) co_return true;
    LOG_WARN(log_, texts_.transfer_failed, {"call_id", id_}, {"code", status});
    co_return false;
  }

  struct LegAEnded {};

  /// The next event of leg C, or nothing when its queue has closed or, once it is bridged, its call is over: its end
  /// record waits for its media to stop, which leg A does not. Should leg A end first, both are hung up.
  Task<Result<std::optional<CallLegEvent>, LegAEnded>> watch_both(OutboundCallHandle* leg_c, const WaitTexts* texts) {
    for (;;) {
      auto next = co_await runtime::select(
          leg_c->next_event(), next_state(leg_), wait_signal<MediaDead>(leg_.media.media_dead),
          wait_signal<SessionExpired>(leg_.session_expired), runtime::when(texts == &texts_.bridged, leg_c->over()));
      if (auto* event = std::get_if<0>(&next)) co_return std::move(*event);
      if (std::holds_alternative<runtime::Cancelled>(next)) co_return std::optional<CallLegEvent>();
      const auto* const state = std::get_if<1>(&next);
      if (state != nullptr && *state) {
        LOG_DEBUG(log_, texts->other_state, {"call_id", id_}, {"state", **state});
        continue;
      }
      if (state != nullptr) {
        LOG_INFO(log_, texts->hung_up, {"call_id", id_});
      } else {
        LOG_WARN(log_, std::holds_alternative<MediaDead>(next) ? texts->media_dead : texts->session_expired,
                 {"call_id", id_});
        co_await hang_up_leg_a();
      }
      co_await leg_c->hangup();
      co_return fail(LegAEnded{});
    }
  }

  /// False when both legs have ended instead.
  Task<bool> wait_for_answer(OutboundCallHandle* leg_c) {
    for (;;) {
      const auto next = co_await watch_both(leg_c, &texts_.setup);
      if (!next) co_return false;
      const std::optional<CallLegEvent>& event = *next;
      if (!event) {
        LOG_WARN(log_, "hairpin second leg closed unexpectedly", {"call_id", id_});
        break;
      }
      if (const auto* outcome = std::get_if<CallLegOutcome>(&*event)) {
        LOG_WARN(log_, "hairpin second leg ended before answer", {"call_id", id_}, {"cause", outcome->cause},
                 {"sip_code", base::debug_text(outcome->sip_code)});
        break;
      }
      if (std::holds_alternative<Answered>(*event)) {
        LOG_INFO(log_, "hairpin second leg answered, cross-connect active", {"call_id", id_},
                 {"leg_c_call_id", leg_c->call_id});
        co_return true;
      }
      LOG_DEBUG(log_, "hairpin second leg ringing", {"call_id", id_});
    }
    co_await fail_hairpin();
    co_return false;
  }

  /// The audio is carried by the media task of leg C.
  Task<> wait_while_bridged(OutboundCallHandle* leg_c) {
    while (const auto event = co_await watch_both(leg_c, &texts_.bridged)) {
      if (*event && !std::holds_alternative<CallLegOutcome>(**event)) continue;
      LOG_INFO(log_, texts_.leg_c_ended, {"call_id", id_});
      co_return co_await hang_up_leg_a();
    }
  }

  Task<> fail_hairpin() {
    count_failure();
    co_await hang_up_leg_a();
  }

  Task<> hang_up_leg_a() { co_await leg_.hang_up("hangup of leg A failed", LogLevel::Debug); }

  AnsweredLeg& leg_;
  std::string destination_;
  const TransferTexts& texts_;
  std::string_view log_;
  const std::string& id_;
};

std::optional<core::TrunkConfig> trunk_for_leg_c(const sip::EndpointRegistry& endpoints) {
  if (auto trunk = endpoints.first_registered_trunk()) return trunk;
  const std::string fallback = "default";
  return endpoints.is_active(fallback) ? endpoints.config(fallback) : std::nullopt;
}

}  // namespace

std::string refer_to_value(std::string_view destination) {
  if (destination.starts_with('<') && destination.ends_with('>')) return std::string(destination);
  // In any case, as the transfer policy reads it: "SIP:a@b" under another scheme would name the user "SIP" at b.
  for (const std::string_view scheme : {"sip:", "sips:", "tel:"}) {
    if (base::starts_with_ignore_case(destination, scheme)) return fmt::format("<{}>", destination);
  }
  // "+33123@gw" is a SIP address of the number, which a tel URI cannot carry.
  const bool is_number = destination.empty() || (destination.starts_with('+') && !destination.contains('@')) ||
                         base::is_all_digits(destination);
  return fmt::format("<{}:{}>", is_number ? "tel" : "sip", destination);
}

Task<std::string_view> transfer_inbound_call(AnsweredLeg* leg, std::string destination) {
  Transfer transfer(*leg, destination, inbound_texts);
  if (!is_hairpin(*leg)) co_return co_await transfer.blind();

  const auto trunk = trunk_for_leg_c(leg->engine.endpoints());
  if (!trunk) co_return co_await transfer.give_up("hairpin transfer failed: no available trunk in registry");
  co_return co_await transfer.hairpin(*trunk, OutboundCallRequest(trunk->name, destination));
}

Task<std::string_view> transfer_outbound_call(AnsweredLeg* leg, std::string destination, core::TrunkConfig trunk,
                                              LegMediaSettings media_settings) {
  Transfer transfer(*leg, destination, outbound_texts);
  if (!is_hairpin(*leg)) co_return co_await transfer.blind();

  OutboundCallRequest request(trunk.name, destination);
  request.recordings_dir = media_settings.recordings_dir;
  request.rtp_timeout = media_settings.rtp_timeout;
  request.playout_ms = media_settings.playout_ms;
  co_return co_await transfer.hairpin(std::move(trunk), std::move(request));
}

}  // namespace kelvaron::legs
