#pragma once

#include <optional>
#include <string_view>

#include "store/call_error.h"

namespace kelvaron::store {

/// How a client's text may be laid out. Prose (an agent's instructions, a tool's description) may run over lines.
enum class TextLayout { Line, Prose };

/// The one check of a text that a client hands in, at every door: at most `max_bytes`, and free of what would change
/// how it is read or shown (base::has_hidden_control). A Validation error names the field.
[[nodiscard]] CallResult<> check_text(std::string_view field, const std::string& text, size_t max_bytes,
                                      TextLayout layout = TextLayout::Line);
[[nodiscard]] CallResult<> check_text(std::string_view field, const std::optional<std::string>& text, size_t max_bytes,
                                      TextLayout layout = TextLayout::Line);

}  // namespace kelvaron::store
