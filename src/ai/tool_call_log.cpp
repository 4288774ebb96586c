#include "ai/tool_call_log.h"

#include "base/json_record.h"
#include "core/call_stats.h"

namespace kelvaron::ai {

void ToolCallLog::push(std::string_view name, const Json& arguments, const Json& result, uint64_t duration_ms) {
  const std::string arguments_text = base::dump_json(arguments);
  const std::string result_text = base::dump_json(result);
  const size_t size = name.size() + arguments_text.size() + result_text.size();

  const auto contents = contents_.lock();
  if (contents->entries.size() == max_entries || contents->total_bytes + size > max_bytes) {
    ++contents->dropped;
    core::CallStats::global().conversation_truncations.add();
    return;
  }
  contents->total_bytes += size;
  contents->entries.push_back(fmt::format(R"({{"arguments":{},"duration_ms":{},"name":{},"result":{}}})",
                                          arguments_text, duration_ms, base::write_json(std::string(name)),
                                          result_text));
}

std::optional<std::string> ToolCallLog::to_json() const {
  Contents contents = contents_.copy();
  if (contents.dropped > 0) {
    contents.entries.push_back(fmt::format(R"({{"dropped_results":{},"truncated":true}})", contents.dropped));
  }
  if (contents.entries.empty()) return std::nullopt;
  return fmt::format("[{}]", fmt::join(contents.entries, ","));
}

}  // namespace kelvaron::ai
