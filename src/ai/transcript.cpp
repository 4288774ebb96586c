#include "ai/transcript.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "core/call_stats.h"

namespace kelvaron::ai {
namespace {

constexpr std::string_view binds_to_next[] = {"\"", "'", "(", "-", "/", "[", "{", "«", "’", "“"};
constexpr std::string_view binds_to_previous[] = {"%", "'", ")", ",", "-", ".", "/", "]", "}", "’", "”", "…", "»"};

/// French puts a space before these and English does not, so the service's own spacing decides.
constexpr std::string_view spaced_as_received = "!:;?";

bool needs_space(std::string_view previous, std::string_view fragment, bool came_with_space) {
  if (std::ranges::any_of(binds_to_next, [&](std::string_view mark) { return previous.ends_with(mark); }) ||
      std::ranges::any_of(binds_to_previous, [&](std::string_view mark) { return fragment.starts_with(mark); })) {
    return false;
  }
  return came_with_space || !spaced_as_received.contains(fragment.front());
}

}  // namespace

std::string_view to_string(TranscriptRole role) {
  return role == TranscriptRole::User ? "USER" : "ASSISTANT";
}

void Transcript::push(TranscriptRole role, std::string_view text, Instant now) {
  const std::string_view fragment = base::trim(text);
  if (fragment.empty() || truncated_) return;

  const bool merges = !turn_closed_ && !entries_.empty() && entries_.back().role == role;
  const bool spaced = merges && needs_space(entries_.back().text, fragment, fragment.data() != text.data());
  const size_t added = fragment.size() + (spaced ? 1 : 0);
  if (total_bytes_ + added > max_bytes || (!merges && entries_.size() == max_entries)) {
    truncated_ = true;
    core::CallStats::global().conversation_truncations.add();
    return;
  }

  total_bytes_ += added;
  turn_closed_ = false;
  if (!merges) entries_.push_back({.elapsed = now - start_, .role = role});
  if (spaced) entries_.back().text += ' ';
  entries_.back().text += fragment;
}

std::optional<std::string> Transcript::render() const {
  if (entries_.empty() && !truncated_) return std::nullopt;
  std::string lines;
  for (const TranscriptEntry& entry : entries_) {
    const uint64_t seconds = base::whole_seconds(entry.elapsed);
    lines += fmt::format("[{:02}:{:02}:{:02}] {}: {}\n", seconds / 3600, seconds / 60 % 60, seconds % 60, entry.role,
                         entry.text);
  }
  if (truncated_) lines += "[transcript tronqué]\n";
  return lines;
}

std::optional<std::string> render_transcript(const SharedTranscript& transcript) {
  return transcript ? transcript->lock()->render() : std::nullopt;
}

}  // namespace kelvaron::ai
