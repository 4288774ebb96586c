#include "media/recorder.h"

#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "core/call_stats.h"
#include "media/repeated_warning.h"
#include "runtime/blocking.h"

namespace kelvaron::media {
namespace {

constexpr std::string_view log_target = "kelvaron_media::recording";

constexpr size_t queue_capacity = 256;

/// The thread is woken twice a second rather than for every frame.
constexpr size_t frames_per_batch = 25;

/// How far a burst from the network may put the caller's track behind the agent's.
constexpr size_t max_heard_frames = 1s / frame_period;

void count_dropped(size_t frames) {
  core::CallStats::global().recording_frames_dropped.add(frames);
}

void warn_not_recorded(std::string_view call_id, std::string_view error) {
  LOG_WARN(log_target, "failed to start recording; the call is not recorded", {"call_id", call_id}, {"error", error});
}

void write_recordings(const std::filesystem::path& recordings_dir, const std::string& call_id,
                      runtime::Receiver<FramePair> queue, const runtime::Notify& batch_ready) {
  auto files = open_call_recordings(recordings_dir, call_id);
  if (!files) {
    warn_not_recorded(call_id, files.error().to_string());
    queue.close();
    count_dropped(queue.size());
    return;
  }
  RepeatedWarning failure;
  for (bool last = false; !last;) {
    runtime::wait_blocking(batch_ready.notified());
    last = queue.is_closed();
    std::vector<FramePair> batch;
    while (const auto pair = queue.try_recv()) batch.push_back(*pair);
    const auto written = files->append(batch);
    if (written) continue;
    count_dropped(batch.size());
    if (failure.occurred()) {
      LOG_WARN(log_target, "failed to write recording; frames dropped", {"call_id", call_id},
               {"error", written.error()}, {"count", failure.count()});
    }
  }
}

}  // namespace

// The thread is detached because a loop cannot wait for a disk. It shares all that it uses.
Recorder::Recorder(std::filesystem::path recordings_dir, std::string call_id) {
  auto [sender, receiver] = runtime::channel<FramePair>(queue_capacity);
  queue_ = std::move(sender);
  try {
    std::thread([recordings_dir = std::move(recordings_dir), call_id, queue = std::move(receiver),
                 batch_ready = batch_ready_, finished = finished_]() mutable {
      base::name_this_thread("kelvaron-rec");
      write_recordings(recordings_dir, call_id, std::move(queue), batch_ready);
      finished.set();
    }).detach();
  } catch (const std::system_error& error) {
    warn_not_recorded(call_id, error.what());
    finished_.set();
  }
}

Recorder::~Recorder() {
  while (!heard_.empty()) tick({});
  queue_.reset();
  batch_ready_.notify();
}

void Recorder::hear(std::span<const int16_t, frame_samples> frame) {
  if (heard_.size() == max_heard_frames) {
    heard_.pop_front();
    count_dropped(1);
  }
  std::ranges::copy(frame, heard_.emplace_back().begin());
}

void Recorder::tick(const FixedFrame& sent) {
  FramePair pair{.in = {}, .out = sent};
  if (!heard_.empty()) {
    pair.in = heard_.front();
    heard_.pop_front();
  }
  if (queue_.try_send(pair) != runtime::SendStatus::Sent) count_dropped(1);
  if (++ticks_ % frames_per_batch == 0) batch_ready_.notify();
}

}  // namespace kelvaron::media
