#include <cstdlib>

#include "ai/gemini/messages.h"
#include "ai/openai/messages.h"
#include "base/utf8.h"

// Whatever a service sends, the texts that go on to records are valid UTF-8, and Gemini's arguments are JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvaron;
  const std::string_view text = base::as_text({data, size});
  ai::ServerEvents events = ai::parse_gemini_message(text);
  for (const ai::ServerEvent& event : events) {
    const auto* call = std::get_if<ai::server::ToolCall>(&event);
    if (call != nullptr && !base::parse_json(call->arguments)) std::abort();
  }
  if (auto event = ai::parse_openai_event(text)) events.push_back(std::move(*event));

  const auto is_sound = [](const auto& event) {
    if constexpr (requires { event.text; }) return !event.text.empty() && base::is_valid_utf8(event.text);
    if constexpr (requires { event.name; }) return base::is_valid_utf8(event.id + event.name + event.arguments);
    return true;
  };
  for (const ai::ServerEvent& event : events) {
    if (!std::visit(is_sound, event)) std::abort();
  }
  return 0;
}
