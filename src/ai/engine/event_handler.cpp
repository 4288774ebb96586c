#include "ai/engine/event_handler.h"

#include "base/log.h"

namespace kelvaron::ai {
namespace {

class EventHandler {
 public:
  explicit EventHandler(AiSessionState& session) : session_(session) {}

  void operator()(server::SetupComplete /*event*/) const {}

  void operator()(const server::Audio& audio) const {
    if (!std::exchange(session_.first_audio_seen, true)) report_first_audio();
    session_.hold_caller_audio = false;
    if (session_.agent_audio.try_send(media::downsample_3x(session_.agent_conversion, audio.samples)) !=
        runtime::SendStatus::Sent) {
      LOG_WARN(links_.log_target(), "playout en retard, trame agent perdue", {"call_id", links_.call_id});
    }
  }

  void operator()(server::InputTranscription said) const {
    session_.watchdog.reset(runtime::now());
    transcribe(TranscriptRole::User, std::move(said.text), dialect_.texts.input_transcription);
  }

  void operator()(server::OutputTranscription said) const {
    transcribe(TranscriptRole::Assistant, std::move(said.text), dialect_.texts.output_transcription);
  }

  void operator()(server::Interrupted /*event*/) const {
    end_turn(dialect_.texts.interrupted);
    links_.events.try_send(event::BargeIn{});
  }

  void operator()(server::TurnComplete /*event*/) const { end_turn(dialect_.texts.turn_complete); }

  void operator()(server::ToolCall call) const {
    LOG_DEBUG(links_.log_target(), fmt::format("tool call {} → relais proxy", dialect_.name),
              {"call_id", links_.call_id}, {"tool", call.name});
    links_.events.try_send(event::ToolStarted{call.id, call.name, call.arguments});
    if (session_.builtin_tools.handles(call.name)) {
      session_.builtin_tools.run(links_, call);
    } else if (session_.proxy_tools) {
      session_.proxy_tools->start(links_, std::move(call));
    } else {
      LOG_WARN(links_.log_target(), "tool call sans proxy configuré (ignoré)", {"call_id", links_.call_id},
               {"tool", call.name});
      links_.events.try_send(event::ToolFinished{std::move(call.id)});  // Or the activity noise would never stop.
    }
  }

  void operator()(server::GoAway /*event*/) const {
    LOG_WARN(links_.log_target(), fmt::format("{} goAway (fermeture imminente)", dialect_.name),
             {"call_id", links_.call_id});
  }

  void operator()(const server::Error& error) const {
    LOG_WARN(links_.log_target(), base::to_lower(dialect_.name) + " error (non fatal)", {"call_id", links_.call_id},
             {"error", error.message});
  }

 private:
  void report_first_audio() const {
    const uint64_t ttft_ms = base::whole_millis(runtime::now() - session_.started);
    if (ttft_ms > session_.ttft_threshold_ms) {
      LOG_WARN(links_.log_target(), "TTFT au-dessus du seuil", {"call_id", links_.call_id}, {"ttft_ms", ttft_ms},
               {"seuil_ms", session_.ttft_threshold_ms});
    } else {
      LOG_INFO(links_.log_target(), "TTFT (premier audio agent)", {"call_id", links_.call_id}, {"ttft_ms", ttft_ms});
    }
    links_.events.try_send(event::FirstAudio{ttft_ms});
  }

  void transcribe(TranscriptRole role, std::string text, std::string_view log_text) const {
    LOG_DEBUG(links_.log_target(), log_text, {"call_id", links_.call_id}, {"text", text});
    session_.transcript->lock()->push(role, text, runtime::now());
    links_.events.try_send(event::Transcript{std::move(text), role == TranscriptRole::Assistant});
  }

  void end_turn(std::string_view log_text) const {
    LOG_DEBUG(links_.log_target(), log_text, {"call_id", links_.call_id});
    session_.transcript->lock()->end_turn();
  }

  AiSessionState& session_;
  const SessionLinks& links_ = session_.links;
  const Dialect& dialect_ = *links_.dialect;
};

}  // namespace

void handle_server_event(AiSessionState& session, ServerEvent event) {
  std::visit(EventHandler(session), std::move(event));
}

}  // namespace kelvaron::ai
