#include "store/timestamp.h"

namespace kelvaron::store {
namespace {

std::chrono::seconds offset_of(Duration duration) {
  constexpr std::chrono::years past_every_timestamp{10000};
  const auto seconds = std::chrono::floor<std::chrono::seconds>(duration);
  return seconds == std::chrono::floor<std::chrono::seconds>(Duration::max()) ? past_every_timestamp : seconds;
}

Duration days_of(uint64_t days) {
  return base::saturating_seconds(base::saturating_multiply(days, 86400));
}

}  // namespace

std::string now_timestamp() {
  return base::format_utc(base::utc_now());
}

std::string timestamp_after(Duration duration) {
  return base::format_utc(base::utc_now() + offset_of(duration));
}

std::string timestamp_before(Duration duration) {
  return base::format_utc(base::utc_now() - offset_of(duration));
}

std::string timestamp_days_ago(uint64_t days) {
  return timestamp_before(days_of(days));
}

std::optional<std::string> timestamp_days_before(std::string_view timestamp, uint64_t days) {
  const auto time = base::parse_utc(timestamp);
  if (!time) return std::nullopt;
  return base::format_utc(*time - offset_of(days_of(days)));
}

}  // namespace kelvaron::store
