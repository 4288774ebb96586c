#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "store/call_error.h"

namespace kelvaron::store {

/// How a client's text may be laid out. Prose (an agent's instructions, a tool's description) may run over lines. A
/// name, a host or an address (a trunk, a number, a URL) is a line that holds no format character either: unseen, a
/// zero-width space or a byte order mark makes it another than the one that it shows, while prose needs the joiners
/// of emoji sequences.
enum class TextLayout { Line, Prose, Name };

/// The one check of a text that a client hands in, at every door: at most `max_bytes`, and free of what would change
/// how it is read or shown (base::has_hidden_control, and base::has_format_character for a name). It reads the text as
/// it came, before any trimming, so that what a trim would take off is held to it too. A Validation error names the
/// field.
[[nodiscard]] CallResult<> check_text(std::string_view field, const std::string& text, size_t max_bytes,
                                      TextLayout layout = TextLayout::Line);
[[nodiscard]] CallResult<> check_text(std::string_view field, const std::optional<std::string>& text, size_t max_bytes,
                                      TextLayout layout = TextLayout::Line);

/// check_text for every string inside a JSON value, member names and values at any depth, under the name of the whole
/// field. Names are lines and values may be prose; the body's own limit bounds their length.
[[nodiscard]] CallResult<> check_json_texts(std::string_view field, const std::optional<base::Json>& value);

}  // namespace kelvaron::store
