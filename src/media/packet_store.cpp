#include "media/packet_store.h"

#include <algorithm>

namespace kelvaron::media {
namespace {

constexpr int64_t max_waiting = 128;
constexpr int64_t frame_length = frame_samples;

}  // namespace

bool PacketStore::is_full() const {
  return std::ssize(waiting_) >= max_waiting;
}

bool PacketStore::holds(int64_t sequence) const {
  // Mostly in order, so found from the end.
  const auto found = std::find_if(waiting_.rbegin(), waiting_.rend(),
                                  [&](const WaitingPacket& each) { return each.sequence <= sequence; });
  return found != waiting_.rend() && found->sequence == sequence;
}

int64_t PacketStore::count_waiting_between(int64_t after, int64_t before) const {
  return std::ranges::count_if(
      waiting_, [&](const WaitingPacket& each) { return each.sequence > after && each.sequence < before; });
}

std::vector<int64_t> PacketStore::write(WaitingPacket packet, std::span<const int16_t> samples) {
  std::vector<int64_t> overwritten;
  const auto own = static_cast<uint16_t>(packet.sequence);
  for (int64_t at = packet.start; const int16_t sample : samples) {
    const size_t slot = slot_of(at);
    if (filled_.test(slot) && owner_[slot] != own) {
      if (const auto gone = write_over(owner_[slot], at)) overwritten.push_back(*gone);
    }
    ring_[slot] = sample;
    owner_[slot] = own;
    filled_.set(slot);
    ++at;
  }
  const auto after = std::find_if(waiting_.rbegin(), waiting_.rend(),
                                  [&](const WaitingPacket& each) { return each.sequence < packet.sequence; });
  waiting_.insert(after.base(), packet);
  written_end_ = std::max(written_end_, packet.start + std::ssize(samples));
  return overwritten;
}

std::optional<int64_t> PacketStore::write_over(uint16_t owner, int64_t at) {
  // What lies there may also be left of a packet already passed, or of the stream before: those no longer wait.
  const auto found = std::ranges::find_if(waiting_, [&](const WaitingPacket& each) {
    return static_cast<uint16_t>(each.sequence) == owner && each.start <= at && at < each.start + each.length;
  });
  if (found == waiting_.end() || --found->kept > 0) return std::nullopt;
  const int64_t sequence = found->sequence;
  waiting_.erase(found);
  return sequence;
}

PlayedFrame PacketStore::play_frame() {
  PlayedFrame frame{.samples = AudioFrame(frame_samples)};
  for (size_t i = 0; i < frame_samples; ++i) {
    const size_t slot = slot_of(play_ + static_cast<int64_t>(i));
    if (filled_.test(slot)) {
      frame.samples[i] = ring_[slot];
      filled_.reset(slot);
      frame.heard.set(i);
    }
  }
  play_ += frame_length;
  return frame;
}

void PacketStore::skip_to(int64_t until) {
  for (int64_t at = play_; at < std::min(until, play_ + int64_t{ring_size}); ++at) filled_.reset(slot_of(at));
  play_ = until;
}

void PacketStore::drop_unplayed() {
  for (int64_t at = play_; at < std::min(written_end_, play_ + int64_t{ring_size}); ++at) filled_.reset(slot_of(at));
}

void PacketStore::put_back_waiting(int64_t by) {
  for (int64_t at = written_end_ - 1; at >= play_; --at) {
    ring_[slot_of(at + by)] = ring_[slot_of(at)];
    owner_[slot_of(at + by)] = owner_[slot_of(at)];
    filled_.set(slot_of(at + by), filled_.test(slot_of(at)));
  }
  for (int64_t at = play_; at < play_ + by; ++at) filled_.reset(slot_of(at));
  for (WaitingPacket& each : waiting_) each.start += by;
  written_end_ += by;
}

bool PacketStore::holds_audio() const {
  for (int64_t at = play_; at < std::min(written_end_, play_ + int64_t{ring_size}); at += frame_length) {
    if (holds_audio_at(at)) return true;
  }
  return false;
}

bool PacketStore::holds_audio_at(int64_t frame_start) const {
  for (int64_t at = frame_start; at < frame_start + frame_length; ++at) {
    if (filled_.test(slot_of(at))) return true;
  }
  return false;
}

void PacketStore::take_passed(int64_t until, std::vector<WaitingPacket>& passed) {
  passed.clear();
  size_t kept = 0;
  for (const WaitingPacket& each : waiting_) {
    if (each.start < until) {
      passed.push_back(each);
    } else {
      waiting_[kept++] = each;
    }
  }
  waiting_.resize(kept);
}

}  // namespace kelvaron::media
