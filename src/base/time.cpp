#include "base/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.h"

namespace kelvaron::base {
namespace {

namespace chrono = std::chrono;

Duration saturating_nanos(uint64_t count, Duration unit) {
  return Duration(std::min<uint64_t>(saturating_multiply(count, unit.count()), Duration::max().count()));
}

}  // namespace

Duration saturating_seconds(uint64_t seconds) {
  return saturating_nanos(seconds, 1s);
}

Duration saturating_millis(uint64_t milliseconds) {
  return saturating_nanos(milliseconds, 1ms);
}

Instant saturating_add(Instant start, Duration length) {
  Duration::rep sum = 0;
  if (!__builtin_add_overflow(start.time_since_epoch().count(), length.count(), &sum)) return Instant(Duration(sum));
  return length > Duration::zero() ? Instant::max() : Instant::min();
}

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

uint64_t whole_millis(Duration duration) {
  return std::max(duration, Duration::zero()) / 1ms;
}

uint64_t whole_seconds(Duration duration) {
  return std::max(duration, Duration::zero()) / 1s;
}

std::string duration_text(Duration duration) {
  struct Unit {
    Duration length;
    int decimals;
    std::string_view suffix;
  };
  constexpr std::array units{Unit{1s, 9, "s"}, Unit{1ms, 6, "ms"}, Unit{1us, 3, "µs"}};
  for (const Unit& unit : units) {
    if (duration < unit.length) continue;
    std::string text =
        fmt::format("{}.{:0{}}", duration / unit.length, (duration % unit.length).count(), unit.decimals);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) text.pop_back();
    return text.append(unit.suffix);
  }
  return fmt::format("{}ns", std::max(duration, Duration::zero()).count());
}

UtcTime utc_now() {
  return chrono::floor<chrono::seconds>(chrono::system_clock::now());
}

std::string format_utc(UtcTime time) {
  constexpr UtcTime first = chrono::sys_days(chrono::year(0) / 1 / 1);
  constexpr UtcTime last = chrono::sys_days(chrono::year(10000) / 1 / 1) - 1s;
  time = std::clamp(time, first, last);
  const auto day = chrono::floor<chrono::days>(time);
  const chrono::year_month_day date(day);
  const chrono::hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::optional<UtcTime> parse_utc(std::string_view text) {
  if (text.size() != 19) return std::nullopt;
  const auto number = [text](size_t at, size_t length) {
    return parse_integer<uint16_t>(text.substr(at, length)).value_or(0);
  };
  const chrono::year_month_day date = chrono::year(number(0, 4)) / number(5, 2) / number(8, 2);
  if (!date.ok()) return std::nullopt;
  const UtcTime time = chrono::sys_days(date) + number(11, 2) * 1h + number(14, 2) * 1min + number(17, 2) * 1s;
  if (format_utc(time) != text) return std::nullopt;
  return time;
}

}  // namespace kelvaron::base
