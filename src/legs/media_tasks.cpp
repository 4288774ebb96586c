#include "legs/media_tasks.h"

#include <map>

#include "base/log.h"
#include "base/scope_guard.h"
#include "core/call_stats.h"
#include "legs/log_targets.h"
#include "runtime/select.h"

namespace kelvaron::legs {
namespace {

using media::AudioFrame;

void discard_queued(runtime::Receiver<AudioFrame>& audio) {
  while (audio.try_recv()) {
  }
}

/// The state of ai_media_pump. Each `serve` returns false when the pump must stop.
class Pump {
 public:
  Pump(const std::string& call_id, media::MediaHandles& media, ai::AiSession& session, const PumpOutputs& outputs)
      : call_id_(call_id), media_(media), session_(session), outputs_(outputs) {}

  /// With a deadline, the agent's audio is left in its queue, and the result is true when that deadline is reached.
  Task<bool> run(std::optional<Instant> hold_until) {
    holding_ = hold_until.has_value();
    // Made once, so that a frame costs no subscribing to the three queues.
    auto sources = runtime::select(media_.inbound_audio.recv(), runtime::when(!holding_, session_.agent_audio.recv()),
                                   session_.events.recv(), runtime::sleep_until(hold_until));
    for (;;) {
      auto next = co_await sources;
      if (auto* heard = std::get_if<0>(&next)) {
        if (!*heard || !serve_caller(std::move(**heard))) co_return false;
      } else if (auto* spoken = std::get_if<1>(&next)) {
        if (!*spoken || !co_await media_.outbound_audio.send(std::move(**spoken))) co_return false;
      } else if (const auto* event = std::get_if<2>(&next)) {
        if (!*event || !std::visit([this](const auto& what) { return this->serve(what); }, **event)) co_return false;
      } else {
        co_return true;
      }
    }
  }

 private:
  /// Never waits: a slow service must not hold up what the caller hears.
  bool serve_caller(AudioFrame frame) {
    const runtime::SendStatus status = session_.caller_audio.try_send(std::move(frame));
    if (status == runtime::SendStatus::Full) {
      LOG_DEBUG(media_bridge_log, "session IA en retard, trame appelant perdue", {"call_id", call_id_});
    }
    return status != runtime::SendStatus::Closed;
  }

  static bool serve(const ai::event::Transcript& /*fragment*/) { return true; }

  bool serve(const ai::event::BargeIn& /*interruption*/) {
    LOG_DEBUG(media_bridge_log, "barge-in: purge du playout", {"call_id", call_id_});
    // The event can overtake speech that was sent before it. A greeting that is held back has not been interrupted.
    if (!holding_) discard_queued(session_.agent_audio);
    media_.control.flush_playout();
    return true;
  }

  bool serve(const ai::event::FirstAudio& first) {
    *outputs_.ttft_ms = first.ttft_ms;
    core::CallStats::global().record_ttft(first.ttft_ms);
    return true;
  }

  bool serve(const ai::event::ToolStarted& tool) {
    tools_in_flight_[tool.tool_call_id] = runtime::now();
    outputs_.tool_activity.set(true);
    return true;
  }

  bool serve(const ai::event::ToolFinished& tool) {
    if (const auto started = tools_in_flight_.extract(tool.tool_call_id)) {
      core::CallStats::global().record_tool_latency(base::whole_millis(runtime::now() - started.mapped()));
    }
    outputs_.tool_activity.set(!tools_in_flight_.empty());
    return true;
  }

  bool serve(const ai::event::Ended& end) {
    LOG_DEBUG(media_bridge_log, "AI session ended (pump)", {"call_id", call_id_}, {"reason", end.reason});
    return false;
  }

  const std::string& call_id_;
  media::MediaHandles& media_;
  ai::AiSession& session_;
  const PumpOutputs& outputs_;
  std::map<std::string, Instant> tools_in_flight_;
  bool holding_ = false;
};

Task<> forward(media::MediaHandles* from, const media::MediaHandles* to) {
  auto heard = from->inbound_audio.recv();
  while (auto frame = co_await heard) {
    if (!co_await to->outbound_audio.send(std::move(*frame))) break;
  }
}

Task<> forward_both_ways(media::MediaHandles* first, media::MediaHandles* second) {
  co_await runtime::select(forward(first, second), forward(second, first));
}

}  // namespace

Task<> ai_media_pump(std::string call_id, Duration initial_silence, media::MediaHandles media, ai::AiSession session,
                     PumpOutputs outputs) {
  // The media session outlives the pump in a transfer, and must not go on playing the noise of a tool.
  const base::ScopeGuard quieten([&outputs] { outputs.tool_activity.set(false); });
  Pump pump(call_id, media, session, outputs);
  bool running = true;
  if (initial_silence > Duration::zero()) {
    running = co_await pump.run(runtime::deadline_after(initial_silence));
    if (running) {
      LOG_DEBUG(media_bridge_log, "initial silence elapsed, agent may speak", {"call_id", call_id},
                {"silence_ms", base::whole_millis(initial_silence)});
    }
  }
  if (running) co_await pump.run(std::nullopt);
  LOG_DEBUG(media_bridge_log, "AI media pump ended", {"call_id", call_id});
  outputs.media_handles.put(std::move(media));
}

Task<> echo_media_task(media::MediaHandles media) {
  co_await forward(&media, &media);
}

// Audio is played no faster than it was spoken, so a backlog would stay in the call as lag.
Task<> cross_connect_media(media::MediaHandles first, media::MediaHandles second) {
  first.control.flush_heard();
  second.control.flush_heard();
  discard_queued(first.inbound_audio);
  discard_queued(second.inbound_audio);
  co_await forward_both_ways(&first, &second);
}

}  // namespace kelvaron::legs
