#include "media/placement_policy.h"

#include <algorithm>

namespace kelvaron::media {
namespace {

constexpr int64_t depth_samples = PlacementPolicy::depth / sample_period;
constexpr int64_t frame_length = frame_samples;
constexpr int64_t backlog_samples = PlacementPolicy::longest_backlog / sample_period;

}  // namespace

int64_t PlacementPolicy::fresh_start(const PacketStore& store) {
  return std::max(store.written_end(), store.play_point() + depth_samples);
}

std::optional<PlacementPolicy::Placement> PlacementPolicy::place(int64_t stamped, int64_t length,
                                                                 const PacketStore& store) {
  const int64_t play = store.play_point();
  if (const int64_t late = play - stamped; late > 0) return place_late(late, store);
  if (stamped + length - play > backlog_samples && stamped - std::max(store.written_end(), play) > depth_samples) {
    // Far ahead of all that came before: the sender's time stamps have jumped, not its audio piled up.
    return Placement{.start = fresh_start(store)};
  }
  return Placement{.start = stamped};
}

std::optional<PlacementPolicy::Placement> PlacementPolicy::place_late(int64_t late, const PacketStore& store) {
  const int64_t play = store.play_point();
  if (late <= frame_length && store.written_end() + late - play <= backlog_samples) {
    // At most a frame late, as the packets of a sender whose clock is slower than ours come in turn, the sooner for
    // those that jitter holds up longer than the ones after them: what waits is put back to make room, and the delay
    // grows by what was concealed already.
    return Placement{.start = play, .put_back = late};
  }
  if (store.has_waiting()) return std::nullopt;  // Later packets are there to play: this one's time is over.
  // Later still, and nothing newer is waiting, so the whole stream now comes later than before: a delay spike. It
  // starts again at full depth.
  return Placement{.start = play + depth_samples};
}

std::optional<int64_t> PlacementPolicy::backlog_cut(int64_t end, const PacketStore& store) {
  // A burst after a stall: the oldest audio is skipped, and the delay comes back down to the depth as it is played.
  if (end - store.play_point() > backlog_samples) return end - backlog_samples;
  return std::nullopt;
}

bool PlacementPolicy::leaves_out_next_frame(const PacketStore& store) {
  // How much lies ahead of the play point, by the newest packet, over the last ticks. When a stream runs on time
  // that is the depth and the frame to come; a stream that was held up and then caught up, or a sender whose clock
  // is faster than ours, leaves more. Once the least of it has stayed a frame over for a while, the next frame is
  // left out: nothing is lost if it was to be concealed, and a packet of audio so skipped is counted lost.
  leads_[ticks_++ % leads_.size()] = store.written_end() - store.play_point();
  if (++since_trim_ < trim_every || ticks_ < leads_.size()) return false;
  const int64_t excess = std::ranges::min(leads_) - depth_samples - frame_length;
  if (!trim_due_ && excess >= frame_length) {
    trim_due_ = true;
    trim_waited_ = 0;
  }
  if (!trim_due_ || !trims_now(excess, store)) return false;
  for (int64_t& lead : leads_) lead -= frame_length;
  since_trim_ = 0;
  trim_due_ = false;
  return true;
}

bool PlacementPolicy::trims_now(int64_t excess, const PacketStore& store) {
  // The last frame too many is better left out where a packet never came, which a caller on a lossy line gives
  // within a second or so: then nothing that came is lost. Meanwhile the gap to come lowers the lead, so the wait,
  // once begun, does not look at it again until it is over. A sender whose clock is fast may lose nothing, and so
  // gets no longer wait; a stall leaves more than a frame too many, which goes at once.
  const bool audio_next = store.holds_audio_at(store.play_point());
  if (excess < 2 * frame_length && ++trim_waited_ < trim_patience && audio_next) return false;
  if (excess < frame_length && audio_next) {
    trim_due_ = false;  // The delay came down by itself.
    return false;
  }
  return true;
}

}  // namespace kelvaron::media
