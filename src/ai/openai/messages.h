#pragma once

#include <span>

#include "ai/engine/server_event.h"
#include "ai/openai/config.h"
#include "core/tool_declaration.h"

// The messages of OpenAI Realtime.

namespace kelvaron::ai {

[[nodiscard]] std::string build_session_update(const OpenAiBackendConfig& config, std::string_view instructions,
                                               const std::optional<std::string>& language,
                                               std::span<const core::ToolDeclaration> tools);

[[nodiscard]] std::string build_response_create(std::string_view instructions);

/// 24 kHz.
[[nodiscard]] std::string build_audio_append(std::span<const int16_t> samples);

[[nodiscard]] std::string build_function_call_output(std::string_view call_id, const Json& result);

/// Nothing for a message of no interest, and for one in which a member that is read is missing, repeated or of the
/// wrong type.
[[nodiscard]] std::optional<ServerEvent> parse_openai_event(std::string_view text);

}  // namespace kelvaron::ai
