#pragma once

#include <optional>

#include "base/time.h"

namespace kelvaron::test {
enum class AiProtocol;
}  // namespace kelvaron::test

namespace kelvaron::bench {

/// Calls that are up at once, each with RTP both ways and an agent that speaks half of the time.
struct Load {
  size_t calls;
  Duration length;  ///< Of the measurement, which follows a warm-up.
  bool tls = false;
  Duration jitter{};  ///< Each packet of the phones leaves up to this much late.
  double loss = 0;    ///< The share of the phones' packets that are not sent.
};

struct LoadFigures {
  Duration cpu_per_call{};  ///< User and system time in each second.
  size_t bytes_per_call = 0;
  Duration lateness_p99{};
  uint64_t frames_dropped = 0;         ///< The sum of the three below.
  uint64_t callers_frames_missed = 0;  ///< The phones' packets that did not reach the service as a frame of sound.
  uint64_t packets_missing = 0;        ///< Towards the phones.
  uint64_t agents_frames_lost = 0;     ///< Gaps or lost chunks in the agents' speech. Not for the floor.
  std::optional<Duration> slowest_interruption;  ///< Not for the floor, which plays nothing.
  /// Frames without sound that the service got inside the phones' continuous tone: concealment, or gaps. Not for the
  /// floor.
  uint64_t frames_concealed = 0;
  uint64_t really_lost = 0;              ///< The phones' packets that were not sent.
  std::optional<uint64_t> counted_lost;  ///< The daemon's count of lost RTP packets. Not for the floor.
  /// From a phone's first packet to the service's first frame of sound, over the calls. Not for the floor.
  std::optional<Duration> first_frame_median;
  std::optional<Duration> first_frame_slowest;
  /// From a phone's last packet to the service's last frame of sound: the delay that the call ended with.
  std::optional<Duration> last_frame_median;
  std::optional<Duration> last_frame_slowest;
  std::optional<uint64_t> ticks_skipped;  ///< The daemon's send ticks that its loops missed. Not for the floor.
  uint64_t late_sends = 0;                ///< The phones' packets that left late, from the phones' own delay.
  Duration latest_send{};
  /// From a phone's sending a marked packet to the service's getting its frame, over all marks of all calls, and
  /// over the last mark of each call. Not for the floor.
  size_t marks = 0;
  std::optional<Duration> mark_median;
  std::optional<Duration> mark_slowest;
  std::optional<Duration> last_mark_median;
  std::optional<Duration> last_mark_slowest;
};

/// Both throw when a call fails or carries no audio.
[[nodiscard]] LoadFigures measure_daemon(const Load& load);
[[nodiscard]] LoadFigures measure_floor(const Load& load);

struct ChurnFigures {
  size_t calls = 0;
  double per_second = 0;  ///< As dialled.
  size_t failed = 0;
  size_t with_one_cdr = 0;
};

/// Places calls at a steady rate. Each gets its AI session and is hung up a second after it was dialled.
[[nodiscard]] ChurnFigures measure_churn(size_t per_second, Duration length);

/// Calls up with RTP both ways, whose agents each send one audio message near the largest that the daemon takes.
struct BigMessageFigures {
  size_t message_bytes = 0;        ///< Of each message, as it went on the wire.
  size_t audio_bytes = 0;          ///< Of the samples in it.
  uint64_t ticks_skipped = 0;      ///< The daemon's send ticks missed from the messages' sending until they were read.
  uint64_t lag_max_before_ms = 0;  ///< The daemon's worst loop lag since its start, before the messages.
  uint64_t lag_max_ms = 0;         ///< And after.
  size_t idle_resident = 0;        ///< Before the calls.
  size_t calls_resident = 0;       ///< With the calls up, before the messages.
  size_t peak_resident = 0;        ///< The highest seen while the messages were read.
  size_t ended_resident = 0;       ///< Once the calls have ended.
};

[[nodiscard]] BigMessageFigures measure_big_messages(test::AiProtocol protocol, size_t calls, size_t audio_bytes);

}  // namespace kelvaron::bench
