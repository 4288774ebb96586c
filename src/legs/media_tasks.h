#pragma once

#include <atomic>

#include "ai/backend.h"
#include "base/guarded.h"
#include "media/session.h"

// What makes the other side of the conversation. An answered leg runs exactly one of these tasks, and each stops by
// itself when one of its queues closes. Frames are moved from queue to queue, never copied.

namespace kelvaron::legs {

/// Where a pump that has stopped leaves its media, for a transfer to take over. Copies share it.
class MediaHandlesSlot {
 public:
  void put(media::MediaHandles handles) const { *handles_->lock() = std::move(handles); }
  [[nodiscard]] std::optional<media::MediaHandles> take() const { return std::exchange(*handles_->lock(), {}); }

 private:
  using Shared = base::Guarded<std::optional<media::MediaHandles>>;

  std::shared_ptr<Shared> handles_ = std::make_shared<Shared>();
};

/// What a pump shares with its leg.
struct PumpOutputs {
  std::shared_ptr<std::atomic<uint64_t>> ttft_ms = std::make_shared<std::atomic<uint64_t>>(0);  ///< 0: none yet.
  media::ActivityFlag tool_activity;
  MediaHandlesSlot media_handles;
};

/// Carries the audio between a call and its agent, and acts on the agent's events. What the agent says during
/// `initial_silence` waits in its queue. The pump never hangs up: its end tells the leg to.
Task<> ai_media_pump(std::string call_id, Duration initial_silence, media::MediaHandles media, ai::AiSession session,
                     PumpOutputs outputs);

/// The caller hears himself.
Task<> echo_media_task(media::MediaHandles media);

/// Each of two parties hears the other, from now on: what they said before is dropped.
Task<> cross_connect_media(media::MediaHandles first, media::MediaHandles second);

}  // namespace kelvaron::legs
