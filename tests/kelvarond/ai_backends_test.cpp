#include "kelvarond/ai_backends.h"

#include <gmock/gmock.h>

#include "ai/gemini/backend.h"
#include "ai/openai/backend.h"
#include "support/log_capture.h"
#include "support/scoped_variable.h"

namespace kelvaron::kelvarond {
namespace {

class AiBackends : public testing::Test {
 protected:
  test::ScopedVariable gemini_key_{"KELVARON_GEMINI_API_KEY", std::nullopt};
  test::ScopedVariable openai_key_{"KELVARON_OPENAI_API_KEY", " "};
  test::LogCapture log_;
  core::Config config_;
};

TEST_F(AiBackends, WithoutAKeyThereIsNone) {
  config_.ai.gemini.emplace().api_key = " ";
  EXPECT_EQ(build_ai_registry(config_)->resolve(std::nullopt), nullptr);
  EXPECT_TRUE(default_model_map(config_).empty());
  EXPECT_TRUE(log_.contains("AI disabled, calls run in echo"));
}

TEST_F(AiBackends, TheDefaultIsTheOneAskedForOrTheOnlyOne) {
  config_.ai.openai.emplace().api_key = "key";
  EXPECT_EQ(build_ai_registry(config_)->default_name(), "openai");
  EXPECT_EQ(build_ai_registry(config_)->resolve("gemini"), nullptr);

  config_.ai.gemini.emplace().api_key = "key";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" ", "gemini"}, {"OpenAI", "openai"}, {" openai", std::nullopt}};
  for (const auto& [asked, chosen] : cases) {
    config_.ai.default_backend = asked;
    const auto registry = build_ai_registry(config_);
    EXPECT_EQ(registry->default_name(), chosen);
    EXPECT_EQ(registry->resolve(" "), chosen ? registry->resolve(chosen) : nullptr);
    EXPECT_NE(registry->resolve(" OPENAI "), nullptr);
  }
  EXPECT_TRUE(log_.contains(R"(backends=["gemini", "openai"] default=Some("gemini"))"));
}

TEST_F(AiBackends, TakeTheirSettingsFromTheTablesAndAKeyFromTheEnvironment) {
  const test::ScopedVariable gemini_key("KELVARON_GEMINI_API_KEY", "from the environment");
  const test::ScopedVariable openai_key("KELVARON_OPENAI_API_KEY", "from the environment");
  config_.ai.gemini = {{.api_key = "", .model = "", .tool_timeout_secs = 0, .endpoint_override = " ws://a "}, 200, 50};
  config_.ai.openai = {
      {.api_key = "own", .model = "m", .silence_nudge_secs = 0, .connect_timeout_secs = 3, .endpoint_override = " "},
      "sage"};
  const auto registry = build_ai_registry(config_);

  const auto& gemini = dynamic_cast<const ai::GeminiBackend&>(*registry->resolve("gemini")).config();
  EXPECT_EQ(gemini.api_key, "from the environment");
  EXPECT_EQ(gemini.tool_timeout, 10s);
  EXPECT_EQ(gemini.silence_duration_ms, 50);
  EXPECT_EQ(gemini.endpoint_override, "ws://a");
  const auto& openai = dynamic_cast<const ai::OpenAiBackend&>(*registry->resolve("openai")).config();
  EXPECT_EQ(openai.api_key, "own");
  EXPECT_EQ(openai.silence_nudge, 0s);
  EXPECT_EQ(openai.connect_timeout, 3s);
  EXPECT_EQ(openai.voice, "sage");
  EXPECT_EQ(log_.count("endpoint_override actif"), 1);
  EXPECT_THAT(default_model_map(config_), testing::ElementsAre(testing::Pair("gemini", "gemini-3.1-flash-live-preview"),
                                                               testing::Pair("openai", "m")));
}

}  // namespace
}  // namespace kelvaron::kelvarond
