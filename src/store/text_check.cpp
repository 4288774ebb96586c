#include "store/text_check.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kelvaron::store {

CallResult<> check_text(std::string_view field, const std::string& text, size_t max_bytes, TextLayout layout) {
  if (text.size() > max_bytes) {
    return fail(
        CallError::validation(fmt::format("{} exceeds maximum length ({} > {} bytes)", field, text.size(), max_bytes)));
  }
  if (base::has_hidden_control(text, layout == TextLayout::Prose)) {
    return fail(CallError::validation(fmt::format("{} must not contain control characters", field)));
  }
  return {};
}

CallResult<> check_text(std::string_view field, const std::optional<std::string>& text, size_t max_bytes,
                        TextLayout layout) {
  return text ? check_text(field, *text, max_bytes, layout) : CallResult<>();
}

}  // namespace kelvaron::store
