#pragma once

#include <toml++/toml.h>

#include <string>
#include <string_view>

#include "core/config.h"
#include "core/config_error.h"

// The steps between the text of the file and a Config. Private to this folder.

namespace kelvaron::core {

[[nodiscard]] ConfigResult<toml::table> parse_document(std::string_view text);

/// Replaces each ${NAME} in every text below `node`. What a variable holds is never scanned or parsed again.
[[nodiscard]] ConfigResult<> interpolate_values(toml::node& node);

/// Checks types and required keys only.
[[nodiscard]] ConfigResult<Config> convert_document(const toml::table& document);

/// The message with "***" for whatever stands in double quotes.
[[nodiscard]] std::string redact_quoted(std::string_view message);

}  // namespace kelvaron::core
