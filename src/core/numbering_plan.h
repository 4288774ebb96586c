#pragma once

#include <string>
#include <string_view>

namespace kelvaron::core {

/// An international number ("+" and digits) as the network reads it. Callers in many countries write the national
/// (trunk) prefix after the country code, "+33 (0)899 123456", and carriers drop it, so "+330899123456" rings what
/// "+33899123456" does. Where the number's country has such a prefix and the number carries it right after the code,
/// the prefix is left out; where the prefix also begins the country's numbers, only from a number one prefix longer
/// than they are ("+7 8 8091234567", not "+7 8121234567"). Any other number, and any text that is no international
/// number, comes back as it is.
[[nodiscard]] std::string carrier_reading(std::string_view number);

}  // namespace kelvaron::core
