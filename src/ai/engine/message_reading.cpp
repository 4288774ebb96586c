#include "ai/engine/message_reading.h"

#include "ai/engine/server_json.h"
#include "runtime/blocking.h"
#include "runtime/clock.h"
#include "runtime/semaphore.h"

namespace kelvaron::ai {
namespace {

/// Of a long message, copied for the blocking pool in each turn of the loop.
constexpr size_t copy_step = 256 * 1024;

/// Long messages parsed at once, by all sessions: each keeps a core busy, which the loops would otherwise wait for.
constexpr size_t long_reads_at_once = 2;

bool is_long_speech(const ServerEvent& event) {
  const auto* audio = std::get_if<server::Audio>(&event);
  return audio != nullptr && audio->samples.size() > longest_audio_event;
}

void append_in_pieces(ServerEvents& events, ServerEvent event) {
  if (!is_long_speech(event)) {
    events.push_back(std::move(event));
    return;
  }
  const std::span<const int16_t> samples(std::get<server::Audio>(event).samples);
  for (size_t first = 0; first < samples.size(); first += longest_audio_event) {
    const auto piece = samples.subspan(first, std::min(longest_audio_event, samples.size() - first));
    events.emplace_back(server::Audio{{piece.begin(), piece.end()}});
  }
}

}  // namespace

ServerEvents read_server_message(const Dialect& dialect, std::string_view message) {
  ServerEvents parsed = dialect.parse(message);
  ServerJson::release_scratch();
  if (std::ranges::none_of(parsed, is_long_speech)) return parsed;
  ServerEvents events;
  for (ServerEvent& event : parsed) append_in_pieces(events, std::move(event));
  return events;
}

Task<ServerEvents> read_server_message_aside(const Dialect* dialect, std::string_view message) {
  static const runtime::Semaphore long_reads(long_reads_at_once);
  runtime::Semaphore::Permit permit = co_await long_reads.acquire();
  std::string copy;
  copy.reserve(message.size());
  for (size_t first = 0; first < message.size(); first += copy_step) {
    copy.append(message.substr(first, copy_step));
    co_await NextTurn();
  }
  co_return co_await runtime::run_blocking(
      [dialect, text = std::move(copy), permit = std::move(permit)] { return read_server_message(*dialect, text); });
}

std::optional<runtime::Done> NextTurn::poll() {
  if (std::exchange(asked_, true)) return runtime::Done{};
  // By way of the loop's timers, which are looked at with its sockets: a plain wake would run again among the tasks
  // that are ready, before the send ticks that fell due meanwhile.
  runtime::Waker::current().wake_at(runtime::now());
  return std::nullopt;
}

}  // namespace kelvaron::ai
