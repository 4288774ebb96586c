#pragma once

#include <string>

namespace kelvaron::net {

/// "404 Not Found", or "499 <unknown status code>" for a code without a standard reason phrase.
[[nodiscard]] std::string status_text(unsigned status);

}  // namespace kelvaron::net
