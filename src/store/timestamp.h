#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

// The time stamps of the database and the journals: UTC, as in "2026-01-31T23:59:59". They sort as the times do.

namespace kelvaron::store {

[[nodiscard]] std::string now_timestamp();

/// A duration that has saturated means "for ever", and gives the end of the year 9999 or the start of the year 0000.
[[nodiscard]] std::string timestamp_after(Duration duration);
[[nodiscard]] std::string timestamp_before(Duration duration);

/// Where a retention period of that many days begins.
[[nodiscard]] std::string timestamp_days_ago(uint64_t days);
/// The same, seen from the time stamp given; nothing when that is not one.
[[nodiscard]] std::optional<std::string> timestamp_days_before(std::string_view timestamp, uint64_t days);

}  // namespace kelvaron::store
