#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvaron::core {

/// The ASCII digits of a dialled number, up to its first ";".
[[nodiscard]] std::string normalize_did(std::string_view number);

/// How well a pattern fits a number. The greater rank wins.
struct DidRank {
  unsigned specificity;  ///< 2 for an exact number, 1 for a suffix, 0 for any number.
  size_t length;         ///< The digits matched.

  auto operator<=>(const DidRank&) const = default;
};

/// The dialled numbers that an inbound route takes: one number, "*" and a suffix of six digits or more, or "*" for all.
class DidPattern {
 public:
  enum class Kind { Exact, Suffix, Any };

  static Result<DidPattern> parse(std::string_view text);

  /// `number` has been through normalize_did.
  [[nodiscard]] std::optional<DidRank> matches(std::string_view number) const;

  /// The normalised text, which is a route's key.
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] Kind kind() const { return kind_; }
  bool operator==(const DidPattern&) const = default;

 private:
  DidPattern(Kind kind, std::string digits) : kind_(kind), digits_(std::move(digits)) {}

  Kind kind_;
  std::string digits_;
};

}  // namespace kelvaron::core
