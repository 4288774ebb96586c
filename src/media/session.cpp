#include "media/session.h"

#include "base/log.h"
#include "media/media_stream.h"
#include "runtime/select.h"

namespace kelvaron::media {
namespace {

constexpr std::string_view log_target = "kelvaron_media::session";

/// The ticks of all calls fall on these instants, so that one wake-up of a loop serves many.
constexpr Duration tick_grid = 5ms;

/// How long the end of a call waits for its recording. The writer goes on alone after that.
constexpr Duration recording_grace = 2s;

Instant next_grid_point(Instant from) {
  return from + (tick_grid - from.time_since_epoch() % tick_grid) % tick_grid;
}

Task<> receive_loop(std::shared_ptr<MediaStream> stream) {
  RepeatedWarning failure;
  for (;;) {
    const auto datagram = co_await stream->socket().receive();
    if (datagram) {
      stream->on_datagram(*datagram, runtime::now());
      continue;
    }
    if (failure.occurred()) {
      LOG_WARN(log_target, "RTP receive failed", {"call_id", stream->call_id()}, {"error", datagram.error()},
               {"count", failure.count()});
    }
    co_await runtime::sleep_for(frame_period);  // An error that persists must not spin the loop.
  }
}

Task<> send_loop(std::shared_ptr<MediaStream> stream) {
  runtime::Interval ticks(next_grid_point(runtime::now()), frame_period);
  for (;;) stream->on_tick(co_await ticks);
}

Task<> watchdog(std::shared_ptr<MediaStream> stream, Duration timeout, runtime::Flag media_dead) {
  const auto deadline = [&] { return base::saturating_add(stream->last_heard(), timeout); };
  while (runtime::now() < deadline()) co_await runtime::sleep_until(deadline());
  LOG_WARN(log_target, "no RTP received within timeout; signaling media dead", {"call_id", stream->call_id()},
           {"timeout", base::duration_text(timeout)});
  media_dead.set();
}

}  // namespace

// The tasks alone hold the stream, so it goes with the last of them.
StartedMedia MediaSession::start(MediaSessionConfig config, net::UdpSocket socket,
                                 std::shared_ptr<const RtpPortLease> port) {
  LOG_DEBUG(log_target, "media session started", {"call_id", config.call_id}, {"local", socket.local_address()},
            {"remote", config.remote_rtp}, {"codec", config.codec});
  const std::optional<Duration> timeout = config.rtp_timeout;
  const auto stream = std::make_shared<MediaStream>(std::move(config), std::move(socket), std::move(port));

  StartedMedia started{.handles = stream->open_queues()};
  started.control = started.handles.control;
  MediaSession& session = started.session;
  session.call_id_ = stream->call_id();
  session.recording_finished_ = stream->recording_finished();
  session.tasks_.emplace_back(runtime::spawn(receive_loop(stream)));
  session.tasks_.emplace_back(runtime::spawn(send_loop(stream)));
  if (timeout) session.tasks_.emplace_back(runtime::spawn(watchdog(stream, *timeout, started.media_dead.emplace())));
  return started;
}

// Each task does its work between two waits, so an abort ends it at once and leaves nothing half done.
Task<> MediaSession::stop() {
  if (tasks_.empty()) co_return;
  for (const auto& task : tasks_) task.abort();
  for (const auto& task : tasks_) co_await task.ended();
  tasks_.clear();
  if (recording_finished_ && !co_await runtime::timeout(recording_grace, recording_finished_->wait())) {
    LOG_WARN(log_target, "recording still being written after the call", {"call_id", call_id_});
  }
  LOG_INFO(log_target, "media session stopped", {"call_id", call_id_});
}

}  // namespace kelvaron::media
