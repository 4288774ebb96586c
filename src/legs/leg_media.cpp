#include "legs/leg_media.h"

namespace kelvaron::legs {
namespace {

constexpr float default_background_gain = 0.15F;
constexpr float default_activity_gain = 0.3F;

std::optional<media::NoiseLayer> noise_layer(const media::NoiseBank& bank, const std::optional<std::string>& id,
                                             float gain) {
  return id ? media::NoiseLayer::create(bank.get(*id), gain) : std::nullopt;
}

Task<> media_task(ConnectedLegMedia& leg, std::string call_id, Duration initial_silence, media::MediaHandles handles,
                  LegMediaMode mode) {
  if (auto* bridge = std::get_if<Bridge>(&mode)) {
    return cross_connect_media(std::move(bridge->other_leg), std::move(handles));
  }
  auto* const ready = std::get_if<ReadyAiSession>(&mode);
  if (ready == nullptr) return echo_media_task(std::move(handles));

  ai::AiSession& session = ready->session;
  leg.ai_ended = session.ended;
  leg.release_slot = session.release_reason;
  leg.transcript = session.transcript;
  leg.tool_log = session.tool_log;
  return ai_media_pump(std::move(call_id), initial_silence, std::move(handles), std::move(session), leg.pump);
}

}  // namespace

media::NoiseLayers resolve_noise_layers(const media::NoiseBank& bank, const std::optional<core::AudioConfig>& audio) {
  if (!audio) return {};
  return {noise_layer(bank, audio->background_noise, audio->background_gain.value_or(default_background_gain)),
          noise_layer(bank, audio->activity_noise, audio->activity_gain.value_or(default_activity_gain))};
}

std::optional<ai::ReleaseReason> ConnectedLegMedia::release_reason() const {
  return release_slot ? release_slot->get() : std::nullopt;
}

Task<> ConnectedLegMedia::stop() {
  task = {};
  co_await session.stop();
}

Task<Result<ConnectedLegMedia>> connect_leg_media(sip::SipEngine engine, std::string call_id, RtpLeaseGuard* port,
                                                  LegPeer peer, LegMediaSettings settings, LegMediaMode mode) {
  const sip::RemoteSdp& remote = peer.sdp;
  const net::SocketAddress local{engine.config().bind_ip, port->rtp_port()};
  if (remote.rtp.ip.is_v6() != local.ip.is_v6()) {
    co_return fail(base::Error(fmt::format("RTP from {} cannot reach {}", local, remote.rtp)));
  }
  auto socket = port->take_socket();
  if (!socket) co_return fail(base::Error(fmt::format("RTP {} has no socket: its media was started already", local)));

  const media::PlayoutClock clock = settings.playout_clock.value_or(media::PlayoutClock());
  const PumpOutputs pump;
  media::StartedMedia started = media::MediaSession::start({.call_id = call_id,
                                                            .recordings_dir = std::move(settings.recordings_dir),
                                                            .rtp_timeout = settings.rtp_timeout,
                                                            .playout_clock = clock,
                                                            .remote_rtp = remote.rtp,
                                                            .codec = remote.codec,
                                                            .telephone_event_payload_type = remote.telephone_event,
                                                            .noise = std::move(settings.noise),
                                                            .tool_activity = pump.tool_activity,
                                                            .playout_ms = settings.playout_ms,
                                                            .latch_policy = engine.config().media.latch_policy,
                                                            .sip_peer_ip = peer.sip_ip,
                                                            .peer_hold = peer.hold},
                                                           std::move(*socket), port->lease());

  if (const auto* agent = std::get_if<OpenAiAfterAnswer>(&mode)) {
    auto opened =
        co_await agent->backend->open_session(build_ai_session_request(call_id, agent->context, false, clock));
    if (!opened) co_return fail(base::Error(fmt::format("ouverture session IA: {}", opened.error())));
    mode = ReadyAiSession{std::move(*opened)};
  }

  ConnectedLegMedia leg{.endpoints = {remote.rtp, local.port, remote.codec},
                        .session = std::move(started.session),
                        .control = started.control,
                        .media_dead = started.media_dead,
                        .pump = pump};
  leg.task = runtime::ScopedTask(runtime::spawn(
      media_task(leg, std::move(call_id), settings.initial_silence, std::move(started.handles), std::move(mode))));
  co_return leg;
}

LegMetrics collect_leg_metrics(const ConnectedLegMedia& media, std::string_view released_by) {
  const uint64_t ttft_ms = *media.pump.ttft_ms;
  return {.released_by = std::string(released_by),
          .codec = std::string(to_string(media.endpoints.codec)),
          .rtp_in = media.control.rtp_packets_received(),
          .rtp_out = media.control.rtp_packets_sent(),
          .ttft_ms = ttft_ms == 0 ? std::nullopt : std::optional(ttft_ms),
          .transcript = ai::render_transcript(media.transcript),
          .tool_results = media.tool_log ? media.tool_log->to_json() : std::nullopt};
}

}  // namespace kelvaron::legs
