#pragma once

#include <string>
#include <vector>

#include "ai/backend.h"
#include "net/http_client.h"

namespace kelvaron::ai {

inline constexpr size_t max_proxy_body_bytes = 2 << 20;
inline constexpr Duration proxy_list_timeout = 5s;

/// The two exchanges with a client's tool server. Of an answer that is no success only the status is told, because
/// the error goes to the agent. The client must outlive a wait.
class ProxyToolClient {
 public:
  ProxyToolClient(net::HttpClient http, ProxySettings settings, Duration tool_timeout);

  /// GET {url}/{call id}/tools, less the tools that were not asked for.
  Task<AiResult<std::vector<core::ToolDeclaration>>> list_proxy_tools(std::string call_id) const;

  /// POST {url}/{call id}/tools/{name}. The model chooses the name, so one that is not a safe id is never sent.
  Task<AiResult<Json>> execute_proxy_tool(std::string call_id, std::string name, Json arguments) const;

 private:
  [[nodiscard]] std::string tools_url(std::string_view call_id) const;

  net::HttpClient http_;
  std::string base_url_;
  std::vector<std::string> tool_names_;
  Duration tool_timeout_;
};

}  // namespace kelvaron::ai
