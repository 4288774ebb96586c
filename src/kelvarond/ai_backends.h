#pragma once

#include <map>
#include <memory>
#include <string>

#include "ai/registry.h"
#include "core/config.h"

namespace kelvaron::kelvarond {

/// A backend for each service that has a key, in the configuration or else in the environment. Logs what it enabled.
[[nodiscard]] std::shared_ptr<const ai::AiBackendRegistry> build_ai_registry(const core::Config& config);

/// For each of those backends, the model that runs when a call names none.
[[nodiscard]] std::map<std::string, std::string> default_model_map(const core::Config& config);

}  // namespace kelvaron::kelvarond
