#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvaron::sip {

struct Header {
  std::string name;
  std::string value;
};

using Headers = std::vector<Header>;

inline constexpr std::string_view sdp_content_type = "application/sdp";

/// RFC 3261 §25.1.
[[nodiscard]] bool is_token(std::string_view text);

/// Fails for a name that is no token and for a control character in a value.
[[nodiscard]] Result<> check_headers(const Headers& headers);

/// The trimmed, non-empty pieces between the separators that stand outside quotes and angle brackets.
[[nodiscard]] std::vector<std::string_view> split_list(std::string_view value, char separator);

/// The value of `name=value` among such pieces, without its quotes.
[[nodiscard]] std::optional<std::string> find_parameter(const std::vector<std::string_view>& pieces,
                                                        std::string_view name);

}  // namespace kelvaron::sip
