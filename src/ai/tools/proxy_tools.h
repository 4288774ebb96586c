#pragma once

#include <string>
#include <vector>

#include "ai/engine/session_links.h"
#include "ai/tools/proxy_tool_client.h"
#include "runtime/semaphore.h"
#include "runtime/spawn.h"

namespace kelvaron::ai {

inline constexpr size_t max_tool_calls_per_call = 4;
inline constexpr size_t max_tool_calls_per_process = 64;

/// Runs the tool calls of one session on the client's tool server, each in a task of its own that ends with this
/// object. A call beyond either budget is refused at once: a caller is waiting, so it is no use queueing it.
///
/// Only the tools declared to the service at set-up can run. A caller can talk the model into naming any other, and
/// the tool server may serve tools that the operator chose not to offer on this call.
class ProxyTools {
 public:
  ProxyTools(ProxyToolClient client, std::vector<std::string> declared)
      : client_(std::move(client)), declared_(std::move(declared)) {}

  /// Never waits.
  void start(const SessionLinks& links, server::ToolCall call);

 private:
  ProxyToolClient client_;
  std::vector<std::string> declared_;
  runtime::Semaphore budget_{max_tool_calls_per_call};
  runtime::TaskGroup tasks_;
};

}  // namespace kelvaron::ai
