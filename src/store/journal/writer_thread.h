#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "runtime/blocking.h"
#include "runtime/flag.h"
#include "store/call_error.h"
#include "store/worker_thread.h"

namespace kelvaron::store {

/// A journal's thread by name, and how its stop can fail in the words of the daemon's log.
struct WriterTexts {
  const char* thread_name;
  const char* role;  ///< What the thread is, for the line that says it was left running.
  std::string_view log_target;
  std::string_view command_timed_out;
  std::string_view disconnected;
  std::string_view flush_timed_out;
  std::string_view acknowledgement_dropped;
  std::string_view exit_timed_out;
  std::string_view panicked;
  /// What records held by a thread left stuck in the disk become, and what the next start does about them.
  std::string_view left_running;
};

/// Why a journal's thread did not answer.
enum class WriterFailure { Full, Closed, Dropped };

constexpr std::string_view to_string(WriterFailure failure) {
  if (failure == WriterFailure::Dropped) return "channel closed";
  return failure == WriterFailure::Full ? "sending on a full channel" : "sending on a closed channel";
}

template <class T>
[[nodiscard]] Result<T> in_words(Result<T, WriterFailure> result) {
  if (!result) return fail(base::Error(std::string(to_string(result.error()))));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

/// The outcome of a request to write. A writer that has gone means that the daemon is shutting down.
inline Task<CallResult<>> as_call_result(Task<Result<Result<>, WriterFailure>> request, CallError when_full) {
  const auto answer = co_await std::move(request);
  if (!answer) co_return fail(answer.error() == WriterFailure::Full ? when_full : CallError::shutting_down());
  if (!*answer) co_return fail(CallError::from_io_error(answer->error()));
  co_return {};
}

/// The writers pace a real disk, so they go by real time whatever a test does to the clock.
[[nodiscard]] inline Instant disk_time() {
  return std::chrono::steady_clock::now();
}

/// Runs a journal's Writer on a thread of its own, behind a queue of commands for which no caller ever waits.
///
/// A Writer has `deadline(now)`, `on_timeout(now)`, `maintain(now)` for after every step, `try_finish(now)` for a
/// stop that was asked for, `try_finish_unattended(now)` for when its last handle has gone, `give_up()`, which says
/// what a stop that ran out of time leaves unwritten and returns how many records that is, and `unwritten()`, the
/// records it holds that are not yet durable.
template <class Writer>
class WriterThread {
 public:
  using Command = std::move_only_function<void(Writer&)>;

  static constexpr size_t queue_capacity = 16384;

  static Result<std::shared_ptr<WriterThread>> start(Writer writer, const WriterTexts& texts) {
    auto [sender, receiver] = runtime::channel<Message>(queue_capacity);
    auto ending = std::make_shared<Ending>();
    auto body = [writer = std::move(writer), messages = std::move(receiver), ending, texts]() mutable {
      try {
        serve(std::move(writer), std::move(messages), *ending);
      } catch (const std::exception& error) {
        LOG_ERROR(texts.log_target, texts.panicked, {"error", error.what()});
        ending->threw = true;
      }
      ending->stopped.set();
    };
    TRY_ASSIGN(WorkerThread thread, WorkerThread::start(texts.thread_name, texts.role, std::move(body)));
    return std::shared_ptr<WriterThread>(
        new WriterThread(texts, std::move(ending), std::move(thread), std::move(sender)));
  }

  /// `records` is how many records the command gives the writer to make durable.
  Result<void, WriterFailure> send(Command command, size_t records = 0) const {
    // Counted before the thread can take it, so that the count never falls short.
    ending_->queued += records;
    const runtime::SendStatus status = sender_.try_send(Message(Work{std::move(command), records}));
    if (status == runtime::SendStatus::Sent) return {};
    ending_->queued -= records;
    return fail(status == runtime::SendStatus::Full ? WriterFailure::Full : WriterFailure::Closed);
  }

  /// What `function` returns when given the Writer on its thread.
  template <class Function, class T = std::invoke_result_t<Function&, Writer&>>
  static Task<Result<T, WriterFailure>> request(std::shared_ptr<WriterThread> self, Function function,
                                                size_t records = 0) {
    auto [reply, answer] = runtime::oneshot<T>();
    CO_TRY(self->send([function = std::move(function),
                       reply = std::move(reply)](Writer& writer) mutable { reply.send(function(writer)); },
                      records));
    std::optional<T> value = co_await answer.recv();
    if (!value) co_return fail(WriterFailure::Dropped);
    co_return Result<T, WriterFailure>(std::in_place, std::move(*value));
  }

  /// Has the writer make everything durable and end, within the budget. When the disk does not let it, the writer is
  /// told to give up a little before the end of the budget, so that it can say what it leaves unwritten and end. Only
  /// a thread stuck in the disk outlives the budget: it is then left to itself and counted by WorkerThread, and what
  /// it held is said.
  static Task<Result<>> shutdown(std::shared_ptr<WriterThread> self, Duration budget) {
    const Instant deadline = runtime::deadline_after(budget);
    const Instant give_up_at = deadline - std::min(budget / 4, Duration(give_up_margin));
    const WriterTexts& texts = self->texts_;
    Ending& ending = *self->ending_;
    std::string_view failure;
    if (!ending.stopped.is_set()) failure = co_await ask_to_stop(self, give_up_at);
    if (!failure.empty()) {
      ending.give_up.set();
      if (!co_await runtime::timeout_at(deadline, ending.stopped.wait()) && self->thread_.leave()) {
        LOG_ERROR(texts.log_target, texts.left_running, {"records", ending.held()});
        co_return fail(base::Error(std::string(texts.exit_timed_out)));
      }
    }
    if (ending.threw) co_return fail(base::Error(std::string(texts.panicked)));
    // A last try may still have written everything after the stop had stopped waiting.
    if (failure.empty() || !ending.abandoned) co_return {};
    const size_t unwritten = ending.unwritten;
    if (unwritten == 0) co_return fail(base::Error(std::string(failure)));
    co_return fail(
        base::Error(fmt::format("{} ({} record{} not written)", failure, unwritten, unwritten == 1 ? "" : "s")));
  }

 private:
  using Stop = runtime::OneshotSender<runtime::Done>;
  struct Work {
    Command command;
    size_t records;
  };
  using Message = std::variant<Work, Stop>;

  /// What the thread is given, after a stop that failed, to tell what it leaves and end.
  static constexpr std::chrono::seconds give_up_margin{1};
  static constexpr Duration retry_pause = 1s;

  struct Ending {
    runtime::Flag stopped;
    runtime::Flag give_up;                ///< Set by a stop that ran out of time.
    std::atomic<bool> abandoned = false;  ///< The writer gave up, leaving `unwritten` records.
    std::atomic<size_t> unwritten = 0;
    std::atomic<bool> threw = false;
    /// Records accepted and not yet durable: those in the queue, and those the writer held after its last step.
    std::atomic<size_t> queued = 0;
    std::atomic<size_t> in_writer = 0;  ///< Set by the thread alone.

    [[nodiscard]] size_t held() const { return queued + in_writer; }
  };

  /// The text of the failure, or nothing once the writer has stopped with everything written.
  static Task<std::string_view> ask_to_stop(std::shared_ptr<WriterThread> self, Instant until) {
    const WriterTexts& texts = self->texts_;
    auto [reply, answer] = runtime::oneshot<runtime::Done>();
    const auto sent = co_await runtime::timeout_at(until, self->sender_.send(Message(std::move(reply))));
    if (!sent) co_return texts.command_timed_out;
    if (!*sent) co_return texts.disconnected;
    const auto answered = co_await runtime::timeout_at(until, answer.recv());
    if (!answered) co_return texts.flush_timed_out;
    if (!*answered) co_return texts.acknowledgement_dropped;
    if (!co_await runtime::timeout_at(until, self->ending_->stopped.wait())) co_return texts.exit_timed_out;
    co_return std::string_view();
  }

  WriterThread(const WriterTexts& texts, std::shared_ptr<Ending> ending, WorkerThread thread,
               runtime::Sender<Message> sender)
      : texts_(texts), ending_(std::move(ending)), thread_(std::move(thread)), sender_(std::move(sender)) {}

  static void serve(Writer writer, runtime::Receiver<Message> messages, Ending& ending) {
    std::optional<Stop> stop = serve_commands(writer, messages, ending);
    const bool attended = stop || ending.give_up.is_set();
    // What was accepted behind the request to stop is still written: its senders have been told that it will be.
    messages.close();
    while (auto message = messages.try_recv()) {
      if (Work* work = std::get_if<Work>(&*message)) run(writer, *work, ending);
    }
    while (!(attended ? writer.try_finish(disk_time()) : writer.try_finish_unattended(disk_time()))) {
      if (runtime::wait_blocking_for(retry_pause, ending.give_up.wait())) {
        ending.unwritten = writer.give_up();
        ending.abandoned = true;
        return;  // Without the stop's answer, which would say that all is written.
      }
    }
    if (stop) stop->send({});
  }

  // Returns the request to stop, or nothing when the last handle has gone or a stop has given up. A deadline that has
  // passed goes before the queue, so that a steady stream of commands cannot put it off.
  static std::optional<Stop> serve_commands(Writer& writer, runtime::Receiver<Message>& messages, Ending& ending) {
    for (;; writer.maintain(disk_time())) {
      ending.in_writer = writer.unwritten();
      if (ending.give_up.is_set()) return std::nullopt;
      const Instant now = disk_time();
      const Duration wait = writer.deadline(now) - now;
      auto received = wait > 0s ? runtime::wait_blocking_for(wait, messages.recv()) : std::nullopt;
      if (!received) {
        writer.on_timeout(disk_time());
      } else if (!*received) {
        return std::nullopt;
      } else if (Stop* stop = std::get_if<Stop>(&**received)) {
        return std::move(*stop);
      } else {
        run(writer, std::get<Work>(**received), ending);
      }
    }
  }

  // A record taken from the queue is held by the writer before it is no longer queued.
  static void run(Writer& writer, Work& work, Ending& ending) {
    ending.in_writer += work.records;
    ending.queued -= work.records;
    work.command(writer);
    ending.in_writer = writer.unwritten();
  }

  WriterTexts texts_;
  std::shared_ptr<Ending> ending_;
  WorkerThread thread_;
  runtime::Sender<Message> sender_;  // Last, so that the queue is closed before the thread is waited for.
};

}  // namespace kelvaron::store
