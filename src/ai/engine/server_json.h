#pragma once

#include <simdjson.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kelvaron::ai {

/// A value inside a service's message, or the lack of one, so that a path is followed without a check at each step.
/// All values, and the texts taken from them, lie in the thread's one parser and last until its next parse.
class ServerJson {
 public:
  /// Absent when the text is not JSON. Bytes that are not UTF-8 become U+FFFD.
  static ServerJson parse(std::string_view text);

  /// Gives back the thread's parser's buffers once a long message has grown them past a small bound: they take many
  /// times the size of the message. The values of the last parse are then no longer valid.
  static void release_scratch();
  /// The length of message that the thread's parser takes without growing.
  [[nodiscard]] static size_t scratch_capacity();

  explicit operator bool() const { return value_.has_value(); }

  /// Of a member that is given several times, the last.
  [[nodiscard]] ServerJson operator[](std::string_view name) const;
  [[nodiscard]] size_t count(std::string_view name) const;

  /// Empty for what is not an array.
  [[nodiscard]] std::vector<ServerJson> elements() const;
  [[nodiscard]] std::optional<std::string_view> text() const;
  [[nodiscard]] bool is_true() const;
  [[nodiscard]] bool is_null() const { return value_ && value_->is_null(); }
  [[nodiscard]] bool is_object() const { return value_ && value_->is_object(); }

  /// A copy that outlasts the parser.
  [[nodiscard]] std::optional<Json> copy() const;

 private:
  explicit ServerJson(std::optional<simdjson::dom::element> value = std::nullopt) : value_(value) {}

  std::optional<simdjson::dom::element> value_;
};

}  // namespace kelvaron::ai
