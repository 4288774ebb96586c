#pragma once

#include <deque>
#include <string>

#include "media/call_recordings.h"
#include "runtime/channel.h"
#include "runtime/flag.h"

namespace kelvaron::media {

/// Records a call without ever making it wait: all file work is done by a thread of its own, and a frame that the
/// disk cannot take is dropped and counted. The send ticks are the time line of the recording. Used from one loop.
class Recorder {
 public:
  Recorder(std::filesystem::path recordings_dir, std::string call_id);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  /// Lets the thread write what is queued and end.
  ~Recorder();

  /// Keeps a frame of the caller for the next tick that has none.
  void hear(std::span<const int16_t, frame_samples> frame);

  /// Records what was sent at a tick, beside the caller's oldest frame or silence.
  void tick(const FixedFrame& sent);

  /// Set once the files are closed, or could not be made.
  [[nodiscard]] const runtime::Flag& finished() const { return finished_; }

 private:
  std::deque<FixedFrame> heard_;
  runtime::Sender<FramePair> queue_;
  size_t ticks_ = 0;
  runtime::Notify batch_ready_;
  runtime::Flag finished_;
};

}  // namespace kelvaron::media
