#pragma once

#include <string_view>

namespace kelvaron::core {

inline constexpr std::string_view version = "1.0.0-rc4";

}  // namespace kelvaron::core
