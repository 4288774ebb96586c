#pragma once

#include <span>

#include "ai/engine/server_event.h"
#include "ai/gemini/config.h"
#include "core/tool_declaration.h"

// The messages of Gemini Live. The mix of camel case and snake case in their members is meant.

namespace kelvaron::ai {

/// Empty instructions are left out.
[[nodiscard]] std::string build_gemini_setup(const GeminiBackendConfig& config, std::string_view model,
                                             std::string_view instructions,
                                             const std::optional<std::string>& language_code,
                                             std::span<const core::ToolDeclaration> tools);

/// 16 kHz.
[[nodiscard]] std::string build_realtime_input(std::span<const int16_t> samples);

/// A whole turn of the user, as text.
[[nodiscard]] std::string build_client_content(std::string_view text);

[[nodiscard]] std::string build_tool_response(std::string_view id, std::string_view name, const Json& result);

[[nodiscard]] ServerEvents parse_gemini_message(std::string_view text);

}  // namespace kelvaron::ai
