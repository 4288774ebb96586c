#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/json.h"

namespace kelvaron::ai {

/// The tools that the agent called, for the call's record. A call that does not fit under the caps is only counted,
/// and a later, smaller one is still taken. Thread-safe.
class ToolCallLog {
 public:
  static constexpr size_t max_entries = 1000;
  static constexpr size_t max_bytes = 1 << 20;  ///< Of names, arguments and results.

  void push(std::string_view name, const Json& arguments, const Json& result, uint64_t duration_ms);

  /// An array of the calls, closed by a count of the dropped ones if there are any. Nothing when no tool was called.
  [[nodiscard]] std::optional<std::string> to_json() const;

 private:
  struct Contents {
    std::vector<std::string> entries;  // As JSON text: a tree would take many times the bytes that the cap counts.
    size_t total_bytes = 0;
    uint64_t dropped = 0;
  };

  base::Guarded<Contents> contents_;
};

}  // namespace kelvaron::ai
