#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ai/backend.h"
#include "ai/engine/backend_config.h"
#include "ai/engine/dialect.h"
#include "net/http_client.h"

namespace kelvaron::ai {

struct Endpoint {
  std::string url;
  std::string bearer_key;  ///< Empty: none.
};

/// The set-up of a session, for any service that speaks JSON over a WebSocket. A service derives from it to say where
/// to connect and how to configure the session, and hands it a Dialect for the rest.
class RealtimeBackend : public AiBackend {
 public:
  Task<AiResult<AiSession>> open_session(AiSessionRequest request) const final;

  [[nodiscard]] virtual const BackendConfig& config() const = 0;

  /// The service's own, whatever the override.
  [[nodiscard]] virtual Endpoint endpoint(std::string_view api_key, std::string_view model) const = 0;

 protected:
  explicit RealtimeBackend(const Dialect& dialect) : dialect_(dialect) {}

  [[nodiscard]] virtual std::string setup_message(const AiSessionRequest& request, std::string_view model,
                                                  std::span<const core::ToolDeclaration> tools) const = 0;

 private:
  const Dialect& dialect_;
  net::HttpClient http_;
};

}  // namespace kelvaron::ai
