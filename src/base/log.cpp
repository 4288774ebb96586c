#include "base/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/text.h"
#include "base/time.h"

namespace kelvaron::base {
namespace {

struct LevelStyle {
  std::string_view name;
  int colour;  // ANSI foreground code.
};

constexpr std::array<LevelStyle, 6> level_styles{
    {{"OFF", 0}, {"ERROR", 31}, {"WARN", 33}, {"INFO", 32}, {"DEBUG", 34}, {"TRACE", 35}}};

std::optional<LogLevel> parse_level(std::string_view text) {
  for (size_t i = 0; i < level_styles.size(); ++i) {
    if (equals_ignore_case(trim(text), level_styles[i].name)) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

// Turns a filtered-out level away without the lock: that is all the audio path pays for its trace lines.
std::atomic<LogLevel> most_verbose_level{LogLevel::Off};
std::shared_mutex output_mutex;
LogOutput* current_output = nullptr;  // Owned by the LogScope.

std::string line_prefix(LogLevel level, std::string_view target, bool colour) {
  const auto now = std::chrono::system_clock::now();
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  const std::string time = fmt::format("{}.{:06}Z", format_utc(second), (now - second) / 1us);
  const LevelStyle& style = level_styles[static_cast<size_t>(level)];
  if (!colour) return fmt::format("{} {:>5} {}: ", time, style.name, target);
  return fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{:>5}\x1b[0m \x1b[2m{}:\x1b[0m ", time, style.colour, style.name,
                     target);
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter(LogLevel::Off);
  bool named_any = false;  // A filter of nothing but commas would otherwise silence everything.
  for (const std::string_view directive : split(text, ',')) {
    if (trim(directive).empty()) continue;
    named_any = true;
    const auto halves = split_once(directive, '=');
    const auto level = parse_level(halves ? halves->second : directive);
    if (!level) return std::nullopt;
    if (halves) {
      filter.directives_.push_back({std::string(trim(halves->first)), *level});
    } else {
      filter.fallback_ = *level;
    }
  }
  if (!named_any) return std::nullopt;
  return filter;
}

void LogFilter::pin(std::string_view target, LogLevel level) {
  std::erase_if(directives_, [target](const Directive& directive) { return directive.prefix.starts_with(target); });
  directives_.push_back({std::string(target), level});
}

LogLevel LogFilter::level_of(std::string_view target) const {
  LogLevel level = fallback_;
  size_t longest = 0;
  for (const Directive& directive : directives_) {
    if (directive.prefix.size() >= longest && target.starts_with(directive.prefix)) {
      longest = directive.prefix.size();
      level = directive.level;
    }
  }
  return level;
}

LogLevel LogFilter::most_verbose() const {
  LogLevel level = fallback_;
  for (const Directive& directive : directives_) level = std::max(level, directive.level);
  return level;
}

LogScope::LogScope(LogOutput output) {
  const std::unique_lock lock(output_mutex);
  most_verbose_level = output.filter.most_verbose();
  delete std::exchange(current_output, new LogOutput(std::move(output)));
}

LogScope::~LogScope() {
  const std::unique_lock lock(output_mutex);
  most_verbose_level = LogLevel::Off;
  delete std::exchange(current_output, nullptr);
}

bool log_enabled(LogLevel level, std::string_view target) {
  if (level > most_verbose_level.load(std::memory_order_relaxed)) return false;
  const std::shared_lock lock(output_mutex);
  return current_output != nullptr && level <= current_output->filter.level_of(target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  std::string text(message);
  for (const LogField& field : fields) {
    if (field.value) fmt::format_to(std::back_inserter(text), " {}={}", field.name, *field.value);
  }
  // Fields carry what peers sent; a line break in one must not start a line of its own.
  text = escape_controls(text);
  text += '\n';

  const std::shared_lock lock(output_mutex);
  if (current_output != nullptr) current_output->write(line_prefix(level, target, current_output->colour) + text);
}

}  // namespace kelvaron::base
