#include "sip/stack/key_press_info.h"

#include <cctype>

#include "base/text.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view keys = "0123456789*#ABCD";

std::optional<char> key_of(std::string_view text) {
  text = base::trim(text);
  if (text.size() != 1) return std::nullopt;
  const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
  return keys.contains(key) ? std::optional(key) : std::nullopt;
}

}  // namespace

std::optional<char> info_key_press(std::string_view content_type, std::string_view body) {
  const std::string_view type = base::trim(content_type.substr(0, content_type.find(';')));
  if (base::equals_ignore_case(type, "application/dtmf")) return key_of(body);
  if (!base::equals_ignore_case(type, "application/dtmf-relay")) return std::nullopt;
  for (const std::string_view line : base::split(body, '\n')) {
    const auto field = base::split_once(line, '=');
    if (field && base::equals_ignore_case(base::trim(field->first), "Signal")) return key_of(field->second);
  }
  return std::nullopt;
}

}  // namespace kelvaron::sip
