#include "media/playout_buffer.h"

namespace kelvaron::media {

bool PlayoutBuffer::push(std::span<const int16_t> chunk, Instant now) {
  if (chunk.empty()) return true;
  if (codes_.empty()) first_sample_at_ = now;
  if (ran_dry_at_ && now - *ran_dry_at_ <= longest_underrun) ++underruns_;
  ran_dry_at_.reset();

  const size_t held = codes_.size();
  const size_t taken = std::min<size_t>(chunk.size(), capacity / sample_period - held);
  codes_.resize(held + taken);
  std::ranges::transform(chunk.first(taken), codes_.begin() + held, law_.encoder());
  return taken == chunk.size();
}

std::optional<FixedFrame> PlayoutBuffer::pull(Instant now) {
  if (faded_tail_) return std::exchange(faded_tail_, std::nullopt);
  const Duration held = sample_period * std::ssize(codes_);
  playing_ = playing_ || (!codes_.empty() && (held >= depth_ || now - first_sample_at_ >= depth_));
  if (!playing_) return std::nullopt;

  const auto frame = codes_.empty() ? std::nullopt : std::optional(pop_frame());
  if (held < frame_period) {
    stop_playing();
    ran_dry_at_ = now;
  }
  return frame;
}

void PlayoutBuffer::flush() {
  if (playing_ && !codes_.empty()) {
    faded_tail_ = pop_frame();
    int weight = frame_samples;
    for (int16_t& sample : *faded_tail_) sample = static_cast<int16_t>(sample * --weight / int{frame_samples});
  }
  stop_playing();
  ran_dry_at_.reset();
}

FixedFrame PlayoutBuffer::pop_frame() {
  FixedFrame frame{};
  const auto end = codes_.begin() + std::min(codes_.size(), frame_samples);
  std::transform(codes_.begin(), end, frame.begin(), law_.decoder());
  codes_.erase(codes_.begin(), end);
  return frame;
}

void PlayoutBuffer::stop_playing() {
  playing_ = false;
  codes_ = std::deque<uint8_t>();  // clear() would keep the index of a long answer's blocks.
}

}  // namespace kelvaron::media
