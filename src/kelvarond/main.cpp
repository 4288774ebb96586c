#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <fmt/ranges.h>

#include "base/log.h"
#include "base/log_writer.h"
#include "base/text.h"
#include "kelvarond/daemon.h"
#include "runtime/blocking.h"
#include "runtime/spawn.h"
#include "sip/stack/transport.h"
#include "store/worker_thread.h"

namespace kelvaron::kelvarond {
namespace {

constexpr int exit_no_runtime = 101;

/// Blocks of this size and more are mapped on their own and given back when freed. Left to itself, the allocator
/// raises this bound to the size of the largest block freed so far, up to 32 MiB: after one long message from an AI
/// service, every later buffer of that size would stay in the heap of the thread that used it.
constexpr int own_mapping_from = 1 << 20;

base::LogOutput log_output(base::LogWriter& writer) {
  const char* const no_colour = std::getenv("NO_COLOR");  // Any bytes at all count.
  auto filter =
      base::LogFilter::parse(base::environment_variable("KELVARON_LOG").value_or("")).value_or(base::LogFilter());
  filter.pin(sip::stack_log_target, base::LogLevel::Info);  // Below info it would log every retransmission.
  return {.filter = std::move(filter),
          .colour = no_colour == nullptr || *no_colour == '\0',
          .write = [&writer](const std::string& line) { writer.write(line); }};
}

/// When this returns, every task has ended and the log is written out, so an error report comes last.
Result<> run_with_log(std::unique_ptr<runtime::Runtime> runtime) {
  base::LogWriter writer(STDOUT_FILENO);
  const base::LogScope log(log_output(writer));
  const auto outcome = runtime::wait_blocking(runtime::spawn_on(runtime->next_loop(), run_daemon()).join());
  // The daemon's handlers are gone, and a second signal must not cut short the last of the log and the exit status.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  runtime.reset();
  if (!outcome) return fail(base::Error(outcome.error().to_string()));
  return *outcome;
}

int run() {
  mallopt(M_MMAP_THRESHOLD, own_mapping_from);
  std::unique_ptr<runtime::Runtime> runtime;
  try {
    runtime = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& exception) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", exception.what());
    return exit_no_runtime;
  }
  const Result<> outcome = run_with_log(std::move(runtime));
  if (!outcome) fmt::print(stderr, "Error: {}\n", outcome.error().report());
  // A journal thread stuck in the disk still uses the process's statics, which a return from main would destroy.
  if (const auto left = store::WorkerThread::roles_left_running(); !left.empty()) {
    fmt::print(stderr, "Error: {} did not stop; exiting without clean-up\n", fmt::join(left, " and "));
    std::_Exit(EXIT_FAILURE);
  }
  return outcome ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace
}  // namespace kelvaron::kelvarond

int main() {
  return kelvaron::kelvarond::run();
}
