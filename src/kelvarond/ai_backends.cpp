#include "kelvarond/ai_backends.h"

#include "ai/gemini/backend.h"
#include "ai/openai/backend.h"
#include "base/log.h"
#include "base/text.h"
#include "kelvarond/daemon.h"

namespace kelvaron::kelvarond {
namespace {

/// What the two tables have in common. Nothing without a key.
template <class Settings, class Table>
std::optional<Settings> service_settings(const Table& table, std::string_view key_variable) {
  const auto key =
      base::non_blank(table.api_key) ? table.api_key : base::environment_variable(std::string(key_variable));
  if (!base::non_blank(key)) return std::nullopt;
  Settings settings = Settings(*key).with_model(table.model).with_endpoint_override(table.endpoint_override);
  settings.silence_duration_ms = table.barge_in_ms;
  settings.silence_nudge = base::saturating_seconds(table.silence_nudge_secs);
  settings.silence_hangup = base::saturating_seconds(table.silence_hangup_secs);
  settings.max_nudges = table.max_nudges;
  if (table.tool_timeout_secs != 0) settings.tool_timeout = base::saturating_seconds(table.tool_timeout_secs);
  if (table.connect_timeout_secs != 0) settings.connect_timeout = base::saturating_seconds(table.connect_timeout_secs);
  return settings;
}

std::optional<ai::GeminiBackendConfig> gemini_settings(const core::Config& config) {
  return service_settings<ai::GeminiBackendConfig>(config.ai.gemini.value_or(core::GeminiConfig{}),
                                                   ai::GeminiBackend::key_variable);
}

std::optional<ai::OpenAiBackendConfig> openai_settings(const core::Config& config) {
  const core::OpenAiConfig table = config.ai.openai.value_or(core::OpenAiConfig{});
  const auto settings = service_settings<ai::OpenAiBackendConfig>(table, ai::OpenAiBackend::key_variable);
  if (!settings) return std::nullopt;
  return settings->with_voice(table.voice);
}

template <class Backend, class Settings>
std::shared_ptr<Backend> enable(std::string_view service, const std::optional<Settings>& settings) {
  if (!settings) return nullptr;
  if (settings->endpoint_override) {
    LOG_WARN(
        log_target,
        fmt::format("{0} endpoint_override actif (QUALIFICATION) : l'endpoint {0} réel n'est PAS utilisé", service));
  }
  LOG_INFO(log_target, fmt::format("{} backend enabled", service), {"model", settings->model});
  return std::make_shared<Backend>(*settings);
}

std::shared_ptr<ai::GeminiBackend> build_gemini_backend(const core::Config& config) {
  return enable<ai::GeminiBackend>("Gemini", gemini_settings(config));
}

std::shared_ptr<ai::OpenAiBackend> build_openai_backend(const core::Config& config) {
  return enable<ai::OpenAiBackend>("OpenAI", openai_settings(config));
}

void log_registry(const ai::AiBackendRegistry& registry) {
  std::vector<std::string> names = registry.names();
  if (names.empty()) {
    LOG_WARN(log_target, "no AI backend configured (no API key) — AI disabled, calls run in echo");
    return;
  }
  for (std::string& name : names) name = base::quoted(name);
  LOG_INFO(log_target, "AI backends enabled", {"backends", fmt::format("[{}]", fmt::join(names, ", "))},
           {"default", base::debug_text(registry.default_name())});
}

}  // namespace

std::shared_ptr<const ai::AiBackendRegistry> build_ai_registry(const core::Config& config) {
  ai::AiBackendRegistryBuilder builder;
  if (auto gemini = build_gemini_backend(config)) builder.register_backend("gemini", std::move(gemini));
  if (auto openai = build_openai_backend(config)) builder.register_backend("openai", std::move(openai));
  const auto& requested = config.ai.default_backend;
  auto registry = builder.default_backend(base::non_blank(requested) ? base::to_lower(*requested) : "gemini").build();
  log_registry(*registry);
  return registry;
}

std::map<std::string, std::string> default_model_map(const core::Config& config) {
  std::map<std::string, std::string> models;
  if (const auto gemini = gemini_settings(config)) models["gemini"] = gemini->model;
  if (const auto openai = openai_settings(config)) models["openai"] = openai->model;
  return models;
}

}  // namespace kelvaron::kelvarond
