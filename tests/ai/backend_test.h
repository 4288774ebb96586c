#pragma once

#include "ai/gemini/backend.h"
#include "ai/openai/backend.h"
#include "support/fake_ai_service.h"
#include "support/runtime_test.h"

namespace kelvaron::ai {

using test::AiProtocol;
using test::eventually;
using test::FakeAiService;
using test::FakeAiSession;
using test::wait;

/// Runs each test against both backends, on a stopped clock.
class BackendTest : public test::RuntimeTest, public testing::WithParamInterface<AiProtocol> {
 protected:
  /// Both ends of a session.
  struct Call {
    AiSession session;
    FakeAiSession agent;
  };

  BackendTest() { freeze_clock(); }

  template <class T>
  [[nodiscard]] static T either(T gemini, T openai) {
    return GetParam() == AiProtocol::Gemini ? gemini : openai;
  }

  /// With request_ and settings_ as they now are.
  runtime::TaskHandle<AiResult<AiSession>> start_opening() {
    return start(open_on(GetParam() == AiProtocol::Gemini ? backend<GeminiBackend, GeminiBackendConfig>()
                                                          : backend<OpenAiBackend, OpenAiBackendConfig>(),
                         request_));
  }

  Call open() { return {finish(start_opening()).value(), service_.next_session()}; }

  /// Passes over events of other kinds.
  template <class Event>
  static Event next(AiSession& session) {
    for (;;) {
      AiEvent event = wait(session.events.recv()).value();
      if (auto* wanted = std::get_if<Event>(&event)) return std::move(*wanted);
    }
  }

  [[nodiscard]] bool nothing_is_left() {
    return eventually([this] { return service_.open_connections() == 0 && runtime_.task_count() == 0; });
  }

  FakeAiService service_;
  BackendConfig settings_{.api_key = "secret", .model = "usual", .endpoint_override = service_.url(GetParam())};
  AiSessionRequest request_{.call_id = "call 1"};

 private:
  template <class Backend, class Config>
  [[nodiscard]] std::shared_ptr<const AiBackend> backend() const {
    Config config("");
    static_cast<BackendConfig&>(config) = settings_;
    return std::make_shared<Backend>(config);
  }

  static Task<AiResult<AiSession>> open_on(std::shared_ptr<const AiBackend> backend, AiSessionRequest request) {
    co_return co_await backend->open_session(std::move(request));
  }
};

#define FOR_BOTH_BACKENDS(suite)                                                             \
  INSTANTIATE_TEST_SUITE_P(, suite, testing::Values(AiProtocol::Gemini, AiProtocol::OpenAi), \
                           [](const auto& each) { return std::string(to_string(each.param)); })

}  // namespace kelvaron::ai
