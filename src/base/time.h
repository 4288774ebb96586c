#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaron::base {

using Duration = std::chrono::nanoseconds;

/// A point on the monotonic clock. The current one is `runtime::now()`.
using Instant = std::chrono::steady_clock::time_point;

/// A point on the wall clock, to the second.
using UtcTime = std::chrono::sys_seconds;

/// Durations from outside (configuration, requests, peers) saturate at about 292 years.
[[nodiscard]] Duration saturating_seconds(uint64_t seconds);
[[nodiscard]] Duration saturating_millis(uint64_t milliseconds);
/// For settings in which 0 turns a limit off.
[[nodiscard]] inline std::optional<Duration> seconds_unless_zero(uint64_t seconds) {
  return seconds == 0 ? std::nullopt : std::optional(saturating_seconds(seconds));
}
[[nodiscard]] Instant saturating_add(Instant start, Duration length);
[[nodiscard]] uint64_t saturating_multiply(uint64_t a, uint64_t b);

/// The fraction is dropped, and a negative duration counts as 0.
[[nodiscard]] uint64_t whole_millis(Duration duration);
[[nodiscard]] uint64_t whole_seconds(Duration duration);

/// A duration in the largest unit that it fills: "5s", "4.25s", "200ms", "1.5µs", "0ns".
[[nodiscard]] std::string duration_text(Duration duration);

[[nodiscard]] UtcTime utc_now();

/// "2026-01-31T23:59:59". Times outside the years 0000 to 9999 are clamped, so the texts sort as the times do.
[[nodiscard]] std::string format_utc(UtcTime time);

/// Reads exactly the form that format_utc writes.
[[nodiscard]] std::optional<UtcTime> parse_utc(std::string_view text);

}  // namespace kelvaron::base

namespace kelvaron {
using base::Duration;
using base::Instant;
using namespace std::chrono_literals;
}  // namespace kelvaron
