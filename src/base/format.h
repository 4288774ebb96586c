#pragma once

#include <fmt/format.h>

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// A class with a `to_string()` member, an enum with a free `to_string` beside it, and a path can all be given to
// fmt::format and to the log as they are.

namespace kelvaron::base {

template <class T>
concept HasToString = requires(const T& value) {
  { value.to_string() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires(T value) {
  { to_string(value) } -> std::convertible_to<std::string_view>;
};

/// The text in double quotes, with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string quoted(std::string_view text);

/// The log form of an optional value: `Some(200)`, `Some("text")` or `None`.
template <class T>
[[nodiscard]] std::string debug_text(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::convertible_to<T, std::string_view>) {
    return fmt::format("Some({})", base::quoted(*value));
  } else {
    return fmt::format("Some({})", *value);
  }
}

}  // namespace kelvaron::base

template <kelvaron::base::HasToString T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(value.to_string(), context);
  }
};

template <kelvaron::base::NamedEnum T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(T value, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(to_string(value), context);
  }
};

template <>
struct fmt::formatter<std::filesystem::path> : fmt::formatter<std::string_view> {
  auto format(const std::filesystem::path& path, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(path.native(), context);
  }
};
