#pragma once

#include <functional>

#include "base/result.h"
#include "net/address.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace kelvaron::sip {

class Stack;
struct Message;
struct Received;

/// The way into the stack from any thread, destructors included, even after the stack has stopped.
class StackHandle {
 public:
  using Command = std::move_only_function<void(Stack*)>;  // A reference would need the whole Stack here.

  explicit StackHandle(runtime::Sender<Command> commands) : commands_(std::move(commands)) {}

  /// Commands run on the SIP loop in the order posted. False when the stack has stopped.
  bool post(Command command) const { return commands_.try_send(std::move(command)) == runtime::SendStatus::Sent; }

  /// Sends a non-INVITE request outside any dialog and gives its final response. Giving up the wait stops the repeats.
  /// The handle must outlive the wait.
  Task<Result<Received>> request(Message message, net::SocketAddress to) const;

  [[nodiscard]] static base::Error stopped() { return base::Error("the SIP stack has stopped"); }

 private:
  runtime::Sender<Command> commands_;
};

}  // namespace kelvaron::sip
