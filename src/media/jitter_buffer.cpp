#include "media/jitter_buffer.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace kelvaron::media {
namespace {

/// The unwrapped value nearest to `near` whose low bits are `value`.
template <class Wrapped>
int64_t unwrap(Wrapped value, int64_t near) {
  using Signed = std::make_signed_t<Wrapped>;
  return near + static_cast<Signed>(static_cast<Wrapped>(value - static_cast<Wrapped>(near)));
}

}  // namespace

void JitterBuffer::put(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, std::span<const int16_t> samples) {
  if (!follow_ssrc(ssrc, sequence, timestamp, !samples.empty())) return;
  if (is_jump(sequence)) return hold_or_confirm_jump(ssrc, sequence, timestamp, samples);
  take(sequence, timestamp, samples);
}

bool JitterBuffer::follow_ssrc(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, bool has_audio) {
  if (started_ && ssrc == stream_.ssrc) return true;
  if (started_ && is_late_of_previous(ssrc, sequence, has_audio)) return false;
  start_stream(ssrc, sequence, timestamp);
  return true;
}

bool JitterBuffer::is_jump(uint16_t sequence) const {
  const int64_t ahead = unwrap(sequence, stream_.highest_sequence) - stream_.highest_sequence;
  return ahead > max_dropout || ahead < -max_misorder;
}

void JitterBuffer::hold_or_confirm_jump(uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                                        std::span<const int16_t> samples) {
  if (restart_at_ != sequence) {
    restart_at_ = static_cast<uint16_t>(sequence + 1);
    stray_timestamp_ = timestamp;
    stray_.assign(samples.begin(), samples.end());
    return;
  }
  const auto first = static_cast<uint16_t>(sequence - 1);
  start_stream(ssrc, first, stray_timestamp_);
  take(first, stray_timestamp_, stray_);
  take(sequence, timestamp, samples);
}

void JitterBuffer::take(uint16_t sequence, uint32_t timestamp, std::span<const int16_t> samples) {
  restart_at_.reset();
  previous_run_ = 0;
  quiet_ticks_ = 0;
  const int64_t at_sequence = unwrap(sequence, stream_.highest_sequence);
  pardon_gap_before(at_sequence);
  begin_earlier_if_overtaken(at_sequence);
  if (at_sequence < stream_.first_sequence) return count_late_before_first(at_sequence, !samples.empty());
  if (at_sequence <= stream_.decided) return;  // Its place has been played: a repeat, or too late.
  if (samples.empty()) return note_without_audio(at_sequence);
  // A repeat, of a packet that waits or of one written over and counted lost already; or a flood within one tick,
  // which is not held: what is dropped counts as lost.
  if (store_.holds(at_sequence) || not_missing_.test(bit_of(at_sequence)) || store_.is_full()) return;
  place(at_sequence, unwrap(timestamp, stream_.highest_timestamp), samples);
}

void JitterBuffer::pardon_gap_before(int64_t sequence) {
  if (!gap_pardoned_ || sequence <= stream_.highest_sequence) return;
  gap_pardoned_ = false;
  // Within the window: a gap longer than the largest dropout starts a stream afresh, and is no loss either.
  for (int64_t at = stream_.highest_sequence + 1; at < sequence; ++at) not_missing_.set(bit_of(at));
}

void JitterBuffer::begin_earlier_if_overtaken(int64_t sequence) {
  if (sequence < stream_.first_sequence && stream_.decided < stream_.first_sequence) {
    stream_.first_sequence = sequence;
    stream_.decided = sequence - 1;
  }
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

void JitterBuffer::note_without_audio(int64_t sequence) {
  not_missing_.set(bit_of(sequence));
  stream_.highest_sequence = std::max(stream_.highest_sequence, sequence);
  settle();
}

void JitterBuffer::place(int64_t sequence, int64_t timestamp, std::span<const int16_t> samples) {
  const int64_t length = std::ssize(samples);
  const int64_t stamped = timestamp + stream_.offset;
  const auto placement = PlacementPolicy::place(stamped, length, store_);
  if (!placement) return;
  if (placement->put_back > 0) store_.put_back_waiting(placement->put_back);
  stream_.offset += placement->start - stamped;  // The stream moves with it.

  int64_t start = placement->start;
  if (const auto cut = PlacementPolicy::backlog_cut(start + length, store_)) skip_to(*cut);
  if (start < store_.play_point()) {  // A packet longer than the backlog: only its end is kept.
    samples = samples.subspan(static_cast<size_t>(store_.play_point() - start));
    start = store_.play_point();
  }
  const WaitingPacket packet{
      .sequence = sequence, .start = start, .timestamp = timestamp, .length = length, .kept = std::ssize(samples)};
  for (const int64_t overwritten : store_.write(packet, samples)) count_overwritten(overwritten);
  stream_.highest_sequence = std::max(stream_.highest_sequence, sequence);
  stream_.highest_timestamp = std::max(stream_.highest_timestamp, timestamp);
  settle();
}

void JitterBuffer::start_stream(uint32_t ssrc, uint16_t sequence, uint32_t timestamp) {
  // What the old stream left in the ring is still played; only what never came of it is lost.
  if (started_) {
    store_.take_passed(std::numeric_limits<int64_t>::max(), passed_);
    for (const WaitingPacket& each : passed_) decide(each, 0);
    if (ssrc != stream_.ssrc) previous_ = stream_;
  }
  const int64_t start = PlacementPolicy::fresh_start(store_);
  stream_ = Stream{.ssrc = ssrc,
                   .first_sequence = sequence,
                   .highest_sequence = sequence,
                   .highest_timestamp = timestamp,
                   .offset = start - timestamp,
                   .decided = sequence - 1};
  not_missing_.reset();
  gap_pardoned_ = false;  // A new stream owes nothing to the old one's numbering.
  restart_at_.reset();
  started_ = true;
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
  if (policy_.leaves_out_next_frame(store_)) skip_to(store_.play_point() + int64_t{frame_samples});
  return play_frame();
}

std::optional<AudioFrame> JitterBuffer::pull_remaining() {
  if (!store_.holds_audio()) return std::nullopt;
  return play_frame();
}

AudioFrame JitterBuffer::play_frame() {
  PlayedFrame frame = store_.play_frame();
  conceal(frame);
  pass(store_.play_point(), true);
  return std::move(frame.samples);
}

void JitterBuffer::conceal(PlayedFrame& frame) {
  // What is missing, a whole frame or a short packet's part of one, repeats the last frame heard fading out, so that
  // the cut does not click; once a frame has faded out at its end, silence.
  if (!frame.heard.all() && !concealing_) {
    for (size_t i = 0; i < frame_samples; ++i) {
      if (frame.heard.test(i)) continue;
      frame.samples[i] =
          static_cast<int16_t>(last_heard_[i] * static_cast<int>(frame_samples - i) / int{frame_samples});
    }
  }
  concealing_ = !frame.heard.test(frame_samples - 1);
  if (!concealing_) std::ranges::copy(frame.samples, last_heard_.begin());
}

void JitterBuffer::flush() {
  if (!started_) return;
  store_.drop_unplayed();
  pass(std::numeric_limits<int64_t>::max(), false);
  concealing_ = true;  // Nor is the last frame heard repeated.
}

void JitterBuffer::skip_to(int64_t until) {
  store_.skip_to(until);
  pass(until, false);
}

void JitterBuffer::pass(int64_t until, bool played) {
  store_.take_passed(until, passed_);
  for (const WaitingPacket& each : passed_) {
    decide(each, store_.count_waiting_between(stream_.decided, each.sequence));
    lost_ += played ? 0 : 1;
  }
}

void JitterBuffer::decide(const WaitingPacket& packet, int64_t waiting) {
  Stream& stream = stream_;
  if (packet.sequence <= stream.decided) return;  // Overtaken in time by audio sent after it, and played all the same.
  int64_t missing = missing_before(packet.sequence, waiting);
  not_missing_.reset(bit_of(packet.sequence));  // A packet of audio that took its number is no longer ahead.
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
  const int64_t waiting = store_.count_waiting_between(stream_.decided, limit + 1);
  lost_ += static_cast<uint64_t>(missing_before(limit + 1, waiting));
  stream_.decided = limit;
}

int64_t JitterBuffer::missing_before(int64_t sequence, int64_t waiting) {
  int64_t missing = sequence - stream_.decided - 1 - waiting;
  const int64_t last = std::min(sequence, stream_.decided + 1 + int64_t{sequence_window});
  for (int64_t at = stream_.decided + 1; at < last; ++at) {
    if (not_missing_.test(bit_of(at))) --missing;
    not_missing_.reset(bit_of(at));
  }
  return std::max<int64_t>(missing, 0);
}

void JitterBuffer::count_overwritten(int64_t sequence) {
  ++lost_;
  if (sequence > stream_.decided) not_missing_.set(bit_of(sequence));
}

uint64_t JitterBuffer::take_lost() {
  return std::exchange(lost_, 0);
}

}  // namespace kelvaron::media
