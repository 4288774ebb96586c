#include "core/did_pattern.h"

#include <algorithm>

#include "base/text.h"

namespace kelvaron::core {
namespace {

constexpr size_t min_suffix_digits = 6;

}  // namespace

std::string normalize_did(std::string_view number) {
  std::string digits;
  std::ranges::copy_if(number.substr(0, number.find(';')), std::back_inserter(digits), base::is_ascii_digit);
  return digits;
}

Result<DidPattern> DidPattern::parse(std::string_view text) {
  text = base::trim(text);
  if (text == "*") return DidPattern(Kind::Any, "");
  std::string digits = normalize_did(text);
  if (text.starts_with('*')) {
    if (digits.size() >= min_suffix_digits) return DidPattern(Kind::Suffix, std::move(digits));
    static_assert(min_suffix_digits == 6);
    return fail(
        base::Error(fmt::format("suffix pattern '{}' must contain at least 6 digits (got {})", text, digits.size())));
  }
  if (digits.empty()) return fail(base::Error(fmt::format("did pattern '{}' contains no digits", text)));
  return DidPattern(Kind::Exact, std::move(digits));
}

std::optional<DidRank> DidPattern::matches(std::string_view number) const {
  if (kind_ == Kind::Any) return DidRank{0, 0};
  if (kind_ == Kind::Suffix && number.ends_with(digits_)) return DidRank{1, digits_.size()};
  if (kind_ == Kind::Exact && number == digits_) return DidRank{2, digits_.size()};
  return std::nullopt;
}

std::string DidPattern::to_string() const {
  return kind_ == Kind::Exact ? digits_ : "*" + digits_;
}

}  // namespace kelvaron::core
