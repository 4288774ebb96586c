#include "store/text_check.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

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
  if (layout == TextLayout::Name && base::has_format_character(text)) {
    return fail(CallError::validation(fmt::format("{} must not contain format characters", field)));
  }
  return {};
}

CallResult<> check_text(std::string_view field, const std::optional<std::string>& text, size_t max_bytes,
                        TextLayout layout) {
  return text ? check_text(field, *text, max_bytes, layout) : CallResult<>();
}

CallResult<> check_json_texts(std::string_view field, const std::optional<base::Json>& value) {
  constexpr size_t unbounded = std::numeric_limits<size_t>::max();
  // A list of what is left to read rather than recursion: the depth of a client's value costs heap, not stack.
  std::vector<const base::Json*> pending;
  if (value) pending.push_back(&*value);
  while (!pending.empty()) {
    const base::Json& each = *pending.back();
    pending.pop_back();
    if (each.is_string()) TRY(check_text(field, each.get_ref<const std::string&>(), unbounded, TextLayout::Prose));
    if (!each.is_structured()) continue;
    for (auto member = each.begin(); member != each.end(); ++member) {
      if (each.is_object()) TRY(check_text(field, member.key(), unbounded));
      pending.push_back(&*member);
    }
  }
  return {};
}

}  // namespace kelvaron::store
