#pragma once

#include <string_view>

#include "ai/engine/dialect.h"
#include "runtime/task.h"

// A service may send a message of many megabytes. What it says reaches the session in pieces small enough that no
// loop spends more than a moment on any of them, and the memory that the message needed is given back.

namespace kelvaron::ai {

/// The agent's speech goes to the session in events of at most this many samples: one second at 24 kHz.
inline constexpr size_t longest_audio_event = 24000;

/// A longer message is parsed on the blocking pool.
inline constexpr size_t longest_message_read_inline = 256 * 1024;

/// The events of one message, in its order, with its audio cut into events of at most longest_audio_event samples.
/// Leaves the thread's parser small again.
[[nodiscard]] ServerEvents read_server_message(const Dialect& dialect, std::string_view message);

/// The same on the blocking pool, for a message longer than longest_message_read_inline. `message` must stay valid
/// until this ends; it is copied a piece in each turn of the loop, since the first touch of fresh memory is what costs.
Task<ServerEvents> read_server_message_aside(const Dialect* dialect, std::string_view message);

/// Ready at its second poll: a task that awaits it lets its loop look at its sockets and timers, and run the other
/// tasks, first.
class NextTurn {
 public:
  std::optional<runtime::Done> poll();

 private:
  bool asked_ = false;
};

}  // namespace kelvaron::ai
