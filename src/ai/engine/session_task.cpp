#include "ai/engine/session_task.h"

#include "ai/engine/ending.h"
#include "ai/engine/event_handler.h"
#include "base/log.h"
#include "base/overloaded.h"
#include "runtime/select.h"

namespace kelvaron::ai {
namespace {

using runtime::SendStatus;

constexpr Duration watchdog_period = 1s;

constexpr std::string_view nudge_text =
    "L'interlocuteur n'a rien dit depuis quelques secondes. Vérifie brièvement et chaleureusement, DANS LA LANGUE DE "
    "LA CONVERSATION, qu'il est toujours là (par ex. « Allô, vous êtes toujours là ? »). Ne répète pas la question "
    "précédente.";

enum class Next { Continue, Stop };

Next finish(const SessionLinks& links, ReleaseReason::Kind reason) {
  finish_session(links, {.kind = reason});
  return Next::Stop;
}

/// How to report the loss of one kind of message.
struct Droppable {
  std::string_view kind;
  std::string_view loss;
  base::LogLevel loss_level;
};

constexpr Droppable audio_message{"envoi audio", "trame appelant perdue", base::LogLevel::Debug};
constexpr Droppable nudge_message{"nudge", "nudge de relance perdu", base::LogLevel::Warn};

Next offer(const SessionLinks& links, std::string message, const Droppable& what) {
  const SendStatus status = links.writer.try_send(std::move(message));
  if (status == SendStatus::Closed) {
    LOG_WARN(links.log_target(), fmt::format("websocket {} fermé ({})", links.dialect->name, what.kind),
             {"call_id", links.call_id});
    return finish(links, ReleaseReason::Kind::Error);
  }
  if (status == SendStatus::Full) {
    LOG_AT(what.loss_level, links.log_target(), fmt::format("writer {} saturé, {}", links.dialect->name, what.loss),
           {"call_id", links.call_id});
  }
  return Next::Continue;
}

Next on_caller_audio(AiSessionState& session, const std::optional<media::AudioFrame>& frame) {
  const SessionLinks& links = session.links;
  if (!frame) {
    LOG_DEBUG(links.log_target(), "entrée audio fermée, fin de session", {"call_id", links.call_id});
    return Next::Stop;
  }
  const Instant now = runtime::now();
  if (!std::exchange(session.watchdog_armed, true)) {
    session.watchdog.reset(now);
    LOG_DEBUG(links.log_target(), "média branché, watchdog de silence armé", {"call_id", links.call_id});
  }
  session.watchdog.on_caller_frame(*frame, now);
  if (session.hold_caller_audio) return Next::Continue;
  return offer(links, links.dialect->caller_audio(*frame, session.caller_conversion), audio_message);
}

Next on_server_event(AiSessionState& session, std::optional<ServerEvent> event) {
  const SessionLinks& links = session.links;
  if (!event) {
    LOG_INFO(links.log_target(), fmt::format("websocket {} fermé par le pair", links.dialect->name),
             {"call_id", links.call_id});
    return finish(links, ReleaseReason::Kind::Remote);
  }
  handle_server_event(session, std::move(*event));
  return Next::Continue;
}

Next on_tick(AiSessionState& session) {
  const SessionLinks& links = session.links;
  const auto last_playout = links.playout_clock ? std::optional(links.playout_clock->last_playout()) : std::nullopt;
  switch (session.watchdog.check(runtime::now(), last_playout)) {
    case SilenceWatchdog::Verdict::Wait:
      return Next::Continue;
    case SilenceWatchdog::Verdict::Nudge:
      LOG_INFO(links.log_target(), "silence: nudge de relance", {"call_id", links.call_id},
               {"nudge", session.watchdog.nudges_sent()});
      return offer(links, links.dialect->prompt(nudge_text), nudge_message);
    case SilenceWatchdog::Verdict::HangUp:
      LOG_INFO(links.log_target(), "silence prolongé: fin d'appel (watchdog)", {"call_id", links.call_id});
      return finish(links, ReleaseReason::Kind::SilenceTimeout);
  }
  std::unreachable();
}

}  // namespace

Task<> run_session(AiSessionState session) {
  // Made once, so that they stay subscribed from one frame to the next.
  auto frames = session.caller_audio.recv();
  auto events = session.server_events.recv();
  runtime::Interval ticks(session.started, watchdog_period);

  const base::Overloaded serve{
      [&](const std::optional<media::AudioFrame>& frame) { return on_caller_audio(session, frame); },
      [&](std::optional<ServerEvent>&& event) { return on_server_event(session, std::move(event)); },
      [&](runtime::Tick /*tick*/) { return on_tick(session); },
  };
  for (Next next = Next::Continue; next == Next::Continue;) {
    next = std::visit(serve, co_await runtime::select(frames, events, runtime::when(session.watchdog_armed, ticks)));
  }
}

}  // namespace kelvaron::ai
