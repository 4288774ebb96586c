#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/time.h"

namespace kelvaron::ai {

enum class TranscriptRole { User, Assistant };

/// "USER" or "ASSISTANT".
[[nodiscard]] std::string_view to_string(TranscriptRole role);

struct TranscriptEntry {
  std::string text;
  Duration elapsed;  ///< From the start of the transcript to the entry's first fragment.
  TranscriptRole role;
};

/// What was said on a call. The services transcribe in fragments, often single words, which are joined into one entry
/// for each turn. The first fragment beyond a cap freezes the transcript.
class Transcript {
 public:
  static constexpr size_t max_entries = 1000;
  static constexpr size_t max_bytes = 1 << 20;

  explicit Transcript(Instant start) : start_(start) {}

  void push(TranscriptRole role, std::string_view text, Instant now);

  /// The next fragment opens an entry of its own, whoever speaks.
  void end_turn() { turn_closed_ = true; }

  /// One line for each entry: "[00:01:05] USER: text". Nothing when there is nothing to tell.
  [[nodiscard]] std::optional<std::string> render() const;

 private:
  std::vector<TranscriptEntry> entries_;
  Instant start_;
  size_t total_bytes_ = 0;
  bool truncated_ = false;
  bool turn_closed_ = false;
};

using SharedTranscript = std::shared_ptr<base::Guarded<Transcript>>;

/// Nothing for a null transcript too, as a call without an agent has.
[[nodiscard]] std::optional<std::string> render_transcript(const SharedTranscript& transcript);

}  // namespace kelvaron::ai
