#include "media/jitter_buffer.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace kelvaron::media {
namespace {

constexpr int64_t depth_samples = JitterBuffer::depth / sample_period;
constexpr int64_t frame_length = frame_samples;
constexpr int64_t backlog_samples = JitterBuffer::longest_backlog / sample_period;

/// The unwrapped value nearest to `near` whose low bits are `value`.
template <class Wrapped>
int64_t unwrap(Wrapped value, int64_t near) {
  using Signed = std::make_signed_t<Wrapped>;
  return near + static_cast<Signed>(static_cast<Wrapped>(value - static_cast<Wrapped>(near)));
}

}  // namespace

void JitterBuffer::put(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, std::span<const int16_t> samples) {
  if (!started_) {
    start_stream(ssrc, sequence, timestamp);
  } else if (ssrc != stream_.ssrc) {
    if (is_late_of_previous(ssrc, sequence, !samples.empty())) return;
    start_stream(ssrc, sequence, timestamp);
  }

  const int64_t at_sequence = unwrap(sequence, stream_.highest_sequence);
  const int64_t ahead = at_sequence - stream_.highest_sequence;
  if (ahead > max_dropout || ahead < -max_misorder) {
    // One stray is held back; a jump that the next packet confirms starts the stream afresh, from the stray.
    if (restart_at_ != sequence) {
      restart_at_ = static_cast<uint16_t>(sequence + 1);
      stray_timestamp_ = timestamp;
      stray_.assign(samples.begin(), samples.end());
      return;
    }
    const auto first = static_cast<uint16_t>(sequence - 1);
    start_stream(ssrc, first, stray_timestamp_);
    put(ssrc, first, stray_timestamp_, stray_);
    return put(ssrc, sequence, timestamp, samples);
  }
  restart_at_.reset();
  previous_run_ = 0;
  quiet_ticks_ = 0;

  auto& pending = stream_.pending;
  if (at_sequence < stream_.first_sequence && stream_.decided < stream_.first_sequence) {
    // Overtaken by the packet that began the stream, of which nothing has been played yet: the stream begins here.
    stream_.first_sequence = at_sequence;
    stream_.decided = at_sequence - 1;
  }
  if (at_sequence < stream_.first_sequence) return count_late_before_first(at_sequence, !samples.empty());
  if (at_sequence <= stream_.decided) return;  // Its place has been played: a repeat, or too late.
  if (samples.empty()) {
    // Whatever its time stamp says (a key press carries that of its start), it takes no place in time.
    not_missing_.set(slot_of(at_sequence));
    stream_.highest_sequence = std::max(stream_.highest_sequence, at_sequence);
    settle();
    return;
  }
  if (const auto* before = last_at_or_before(at_sequence); before && before->sequence == at_sequence) return;
  // A flood within one tick is not held: what is dropped counts as lost.
  if (std::ssize(pending) >= max_pending) return;

  const int64_t at_timestamp = unwrap(timestamp, stream_.highest_timestamp);
  const int64_t length = std::ssize(samples);
  int64_t start = at_timestamp + stream_.offset;
  const int64_t late = play_ - start;
  if (late > 0 && late <= frame_length && written_end_ + late - play_ <= backlog_samples) {
    // At most a frame late, as the packets of a sender whose clock is slower than ours come in turn, the sooner for
    // those that jitter holds up longer than the ones after them: what waits is put back to make room, and the delay
    // grows by what was concealed already.
    delay_waiting(late);
    start = move_stream_to(start, play_);
  } else if (late > 0 && !pending.empty()) {
    return;  // Later packets are there to play: this one's time is over.
  } else if (late > 0) {
    // Later still, and nothing newer is waiting, so the whole stream now comes later than before: a delay spike. It
    // starts again at full depth.
    start = move_stream_to(start, play_ + depth_samples);
  } else if (start + length - play_ > backlog_samples && start - std::max(written_end_, play_) > depth_samples) {
    // Far ahead of all that came before: the sender's time stamps have jumped, not its audio piled up.
    start = move_stream_to(start, std::max(written_end_, play_ + depth_samples));
  }
  const int64_t end = start + length;
  // A burst after a stall: the oldest audio is skipped, and the delay comes back down to the depth as it is played.
  if (end - play_ > backlog_samples) skip_to(end - backlog_samples);
  if (start < play_) {  // A packet longer than the backlog: only its end is kept.
    samples = samples.subspan(static_cast<size_t>(play_ - start));
    start = play_;
  }

  write(start, at_sequence, samples);
  // Mostly in order, so found from the end.
  const auto after =
      std::find_if(pending.rbegin(), pending.rend(), [&](const Pending& each) { return each.sequence < at_sequence; });
  pending.insert(after.base(), Pending{at_sequence, start, at_timestamp, length, std::ssize(samples)});
  stream_.highest_sequence = std::max(stream_.highest_sequence, at_sequence);
  stream_.highest_timestamp = std::max(stream_.highest_timestamp, at_timestamp);
  written_end_ = std::max(written_end_, end);
  settle();
}

void JitterBuffer::start_stream(uint32_t ssrc, uint16_t sequence, uint32_t timestamp) {
  // What the old stream left in the ring is still played; only what never came of it is lost.
  if (started_) {
    for (const Pending& each : stream_.pending) decide(each, 0);
    stream_.pending.clear();
    if (ssrc != stream_.ssrc) previous_ = std::move(stream_);
  }
  const int64_t start = std::max(written_end_, play_ + depth_samples);
  stream_ = Stream{.ssrc = ssrc,
                   .first_sequence = sequence,
                   .highest_sequence = sequence,
                   .highest_timestamp = timestamp,
                   .offset = start - timestamp,
                   .decided = sequence - 1};
  not_missing_.reset();
  restart_at_.reset();
  started_ = true;
}

void JitterBuffer::count_late_before_first(int64_t sequence, bool has_audio) {
  // Nothing before the first packet was counted, since nothing said that the sender had sent more. Now this one says
  // so, too late to be played: it and what was sent between it and the first are lost, each once.
  auto& counted = stream_.late_before_first;
  const int64_t behind = std::min<int64_t>(stream_.first_sequence - sequence, std::ssize(counted) - 1);
  for (int64_t each = 1; each <= behind; ++each) {
    const auto at = static_cast<size_t>(each);
    if (!counted.test(at)) lost_ += each < behind || has_audio ? 1 : 0;
    counted.set(at);
  }
}

bool JitterBuffer::is_late_of_previous(uint32_t ssrc, uint16_t sequence, bool has_audio) {
  if (!previous_ || previous_->ssrc != ssrc) return false;
  // Behind its highest sequence number: sent before the change, and counted when the stream ended if it never came.
  const int64_t ahead = unwrap(sequence, previous_->highest_sequence) - previous_->highest_sequence;
  if (ahead <= 0 || ahead > max_dropout) return true;
  // Past it, and a few in a row while the current stream has gone quiet: the sender has gone back. Stragglers that
  // were held up come in a bunch, in between the current stream's packets.
  constexpr int run = 3;
  if (++previous_run_ >= run && quiet_ticks_ >= run) return false;
  lost_ += static_cast<uint64_t>(ahead - (has_audio ? 0 : 1));  // Never played.
  previous_->highest_sequence += ahead;
  return true;
}

std::optional<AudioFrame> JitterBuffer::pull() {
  if (!started_) return std::nullopt;
  ++quiet_ticks_;
  trim_excess();
  return play_frame();
}

std::optional<AudioFrame> JitterBuffer::pull_remaining() {
  if (!holds_audio()) return std::nullopt;
  return play_frame();
}

AudioFrame JitterBuffer::play_frame() {
  AudioFrame frame(frame_samples);
  std::bitset<frame_samples> heard;
  for (size_t i = 0; i < frame_samples; ++i) {
    const size_t slot = slot_of(play_ + static_cast<int64_t>(i));
    if (filled_.test(slot)) {
      frame[i] = ring_[slot];
      filled_.reset(slot);
      heard.set(i);
    }
  }
  // What is missing, a whole frame or a short packet's part of one, repeats the last frame heard fading out, so that
  // the cut does not click; once a frame has faded out at its end, silence.
  if (!heard.all() && !concealing_) {
    for (size_t i = 0; i < frame_samples; ++i) {
      if (heard.test(i)) continue;
      frame[i] = static_cast<int16_t>(last_heard_[i] * static_cast<int>(frame_samples - i) / int{frame_samples});
    }
  }
  concealing_ = !heard.test(frame_samples - 1);
  if (!concealing_) std::ranges::copy(frame, last_heard_.begin());
  play_ += frame_samples;
  pass(play_, true);
  return frame;
}

void JitterBuffer::trim_excess() {
  // How much lies ahead of the play point, by the newest packet, over the last ticks. When a stream runs on time
  // that is the depth and the frame to come; a stream that was held up and then caught up, or a sender whose clock
  // is faster than ours, leaves more. Once the least of it has stayed a frame over for a while, the next frame is
  // left out: nothing is lost if it was to be concealed, and a packet of audio so skipped is counted lost.
  leads_[ticks_++ % leads_.size()] = written_end_ - play_;
  if (++since_trim_ < trim_every || ticks_ < leads_.size()) return;
  const int64_t excess = std::ranges::min(leads_) - depth_samples - frame_length;
  if (excess >= frame_length && trim_waited_ == 0) trim_waited_ = 1;
  if (trim_waited_ == 0) return;
  // The last frame too many is better left out where a packet never came, which a caller on a lossy line gives
  // within a second or so: then nothing that came is lost. Meanwhile the gap to come lowers the lead, so the wait,
  // once begun, does not look at it again until it is over. A sender whose clock is fast may lose nothing, and so
  // gets no longer wait; a stall leaves more than a frame too many, which goes at once.
  if (excess < 2 * frame_length && trim_waited_++ < trim_patience && holds_audio_at(play_)) return;
  if (excess < frame_length && holds_audio_at(play_)) {
    trim_waited_ = 0;  // The delay came down by itself.
    return;
  }
  skip_to(play_ + frame_length);
  for (int64_t& lead : leads_) lead -= frame_length;
  since_trim_ = 0;
  trim_waited_ = 0;
}

void JitterBuffer::delay_waiting(int64_t by) {
  for (int64_t at = written_end_ - 1; at >= play_; --at) {
    ring_[slot_of(at + by)] = ring_[slot_of(at)];
    owner_[slot_of(at + by)] = owner_[slot_of(at)];
    filled_.set(slot_of(at + by), filled_.test(slot_of(at)));
  }
  for (int64_t at = play_; at < play_ + by; ++at) filled_.reset(slot_of(at));
  for (Pending& each : stream_.pending) each.start += by;
  written_end_ += by;
}

int64_t JitterBuffer::move_stream_to(int64_t start, int64_t place) {
  stream_.offset += place - start;
  return place;
}

const JitterBuffer::Pending* JitterBuffer::last_at_or_before(int64_t sequence) const {
  const auto& pending = stream_.pending;
  const auto found =
      std::find_if(pending.rbegin(), pending.rend(), [&](const Pending& each) { return each.sequence <= sequence; });
  return found == pending.rend() ? nullptr : &*found;
}

void JitterBuffer::flush() {
  if (!started_) return;
  for (int64_t at = play_; at < std::min(written_end_, play_ + int64_t{ring_size}); ++at) {
    filled_.reset(slot_of(at));
  }
  pass(std::numeric_limits<int64_t>::max(), false);
  concealing_ = true;  // Nor is the last frame heard repeated.
}

bool JitterBuffer::holds_audio() const {
  if (!started_) return false;
  for (int64_t at = play_; at < std::min(written_end_, play_ + int64_t{ring_size}); at += frame_length) {
    if (holds_audio_at(at)) return true;
  }
  return false;
}

bool JitterBuffer::holds_audio_at(int64_t frame_start) const {
  for (int64_t at = frame_start; at < frame_start + frame_length; ++at) {
    if (filled_.test(static_cast<size_t>(at) % ring_size)) return true;
  }
  return false;
}

void JitterBuffer::skip_to(int64_t until) {
  for (int64_t at = play_; at < std::min(until, play_ + int64_t{ring_size}); ++at) {
    filled_.reset(slot_of(at));
  }
  play_ = until;
  pass(until, false);
}

void JitterBuffer::pass(int64_t until, bool played) {
  auto& pending = stream_.pending;
  int64_t waiting = 0;
  size_t kept = 0;
  for (const Pending& each : pending) {
    if (each.start < until) {
      decide(each, std::exchange(waiting, 0));
      lost_ += played ? 0 : 1;
    } else {
      waiting += each.sequence > stream_.decided ? 1 : 0;
      pending[kept++] = each;
    }
  }
  pending.resize(kept);
}

void JitterBuffer::decide(const Pending& packet, int64_t waiting) {
  Stream& stream = stream_;
  if (packet.sequence <= stream.decided) return;  // Overtaken in time by audio sent after it, and played all the same.
  int64_t missing = missing_before(packet.sequence, waiting);
  not_missing_.reset(slot_of(packet.sequence));  // A packet of audio that took its number is no longer ahead.
  if (missing > 0 && stream.decided_end) {
    // No more packets of audio can be missing than there is room for between the two: the rest carried none, and
    // where the two join up, none of them did.
    const int64_t room = packet.timestamp - *stream.decided_end;
    const int64_t shortest = std::min(stream.decided_length, packet.length);
    if (room >= 0) missing = std::min(missing, (room + shortest - 1) / shortest);
  }
  lost_ += static_cast<uint64_t>(missing);
  stream.decided = packet.sequence;
  stream.decided_end = packet.timestamp + packet.length;
  stream.decided_length = packet.length;
}

void JitterBuffer::settle() {
  // Audio further behind the newest packet is a stray, never played: what is missing there is lost now, however long
  // the stream goes on without audio, and `decided` stays within reach of what comes.
  const int64_t limit = stream_.highest_sequence - max_misorder - 1;
  if (stream_.decided >= limit) return;
  const auto waiting = std::ranges::count_if(
      stream_.pending, [&](const Pending& each) { return each.sequence > stream_.decided && each.sequence <= limit; });
  lost_ += static_cast<uint64_t>(missing_before(limit + 1, waiting));
  stream_.decided = limit;
}

int64_t JitterBuffer::missing_before(int64_t sequence, int64_t waiting) {
  int64_t missing = sequence - stream_.decided - 1 - waiting;
  const int64_t last = std::min(sequence, stream_.decided + 1 + int64_t{ring_size});
  for (int64_t at = stream_.decided + 1; at < last; ++at) {
    if (not_missing_.test(slot_of(at))) --missing;
    not_missing_.reset(slot_of(at));
  }
  return std::max<int64_t>(missing, 0);
}

void JitterBuffer::write(int64_t at, int64_t sequence, std::span<const int16_t> samples) {
  const auto own = static_cast<uint16_t>(sequence);
  for (const int16_t sample : samples) {
    const size_t slot = slot_of(at);
    if (filled_.test(slot) && owner_[slot] != own) overwrite(owner_[slot], at);
    ring_[slot] = sample;
    owner_[slot] = own;
    filled_.set(slot);
    ++at;
  }
}

void JitterBuffer::overwrite(uint16_t owner, int64_t at) {
  // What lies there may also be left of a packet already decided, or of the stream before: those are not waited for.
  auto& pending = stream_.pending;
  const auto found = std::ranges::find_if(pending, [&](const Pending& each) {
    return static_cast<uint16_t>(each.sequence) == owner && each.start <= at && at < each.start + each.length;
  });
  if (found == pending.end() || --found->kept > 0) return;
  ++lost_;
  if (found->sequence > stream_.decided) not_missing_.set(slot_of(found->sequence));
  pending.erase(found);
}

uint64_t JitterBuffer::take_lost() {
  return std::exchange(lost_, 0);
}

}  // namespace kelvaron::media
