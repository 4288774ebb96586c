#include <unistd.h>

#include <cstdlib>

#include "base/log.h"
#include "base/log_writer.h"
#include "base/text.h"
#include "kelvarond/daemon.h"
#include "runtime/blocking.h"
#include "runtime/spawn.h"

namespace kelvaron::kelvarond {
namespace {

constexpr int exit_no_runtime = 101;

/// The transaction layer's own target. Below info it would log every retransmission of every call.
constexpr std::string_view sip_stack_target = "kelvaron_sip::stack";

base::LogOutput log_output(base::LogWriter& writer) {
  auto filter =
      base::LogFilter::parse(base::environment_variable("KELVARON_LOG").value_or("")).value_or(base::LogFilter());
  filter.pin(sip_stack_target, base::LogLevel::Info);
  return {.filter = std::move(filter),
          .colour = base::environment_variable("NO_COLOR").value_or("").empty(),
          .write = [&writer](const std::string& line) { writer.write(line); }};
}

/// When this returns, every task has ended and the log is written out, so an error report comes last.
Result<> run_with_log(std::unique_ptr<runtime::Runtime> runtime) {
  base::LogWriter writer(STDOUT_FILENO);
  const base::LogScope log(log_output(writer));
  const auto outcome = runtime::wait_blocking(runtime::spawn_on(runtime->next_loop(), run_daemon()).join());
  runtime.reset();
  if (!outcome) return fail(base::Error(outcome.error().to_string()));
  return *outcome;
}

int run() {
  std::unique_ptr<runtime::Runtime> runtime;
  try {
    runtime = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& exception) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", exception.what());
    return exit_no_runtime;
  }
  const Result<> outcome = run_with_log(std::move(runtime));
  if (outcome) return EXIT_SUCCESS;
  fmt::print(stderr, "Error: {}\n", outcome.error().report());
  return EXIT_FAILURE;
}

}  // namespace
}  // namespace kelvaron::kelvarond

int main() {
  return kelvaron::kelvarond::run();
}
