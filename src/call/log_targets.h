#pragma once

#include <string_view>

namespace kelvaron::call {

inline constexpr std::string_view controller_log = "kelvaron_call::controller";
inline constexpr std::string_view inbound_log = "kelvaron_call::inbound";
inline constexpr std::string_view routes_log = "kelvaron_call::routes";
inline constexpr std::string_view endpoints_log = "kelvaron_call::endpoints";

}  // namespace kelvaron::call
