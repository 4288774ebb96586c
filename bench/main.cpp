// Runs the real daemon under load, beside the floor, and prints the figures. It fails when something does not work,
// never for being slow.
//
//   bench                  everything but the history
//   bench small            the same with a few calls, and a short history, to see that it works
//   bench <calls>          one load only, for profiling
//   bench jitter           the load of 1000 calls whose callers send with jitter
//   bench tls              the load of 1000 calls with the AI service over TLS
//   bench churn            200 calls a second for a minute
//   bench big              10 calls whose agents each send one audio message of 15 MiB, for each service
//   bench history [calls] [days]
//                          a data directory of 300,000 finished calls, or as many as given, and a start on it; the
//                          outbox also holds 10 days of callbacks past the retention, or as many days as given
//
// With KELVAROND=<path> in the environment, the daemon measured is that program instead of this tree's build.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "history.h"
#include "phones.h"
#include "process.h"
#include "runtime/loop.h"
#include "scenarios.h"
#include "support/fake_ai_service.h"

namespace kelvaron::bench {
namespace {

struct Plan {
  std::vector<size_t> loads{100, 500, 1000};
  Duration load_length = 16s;  ///< Whole rounds of the agents' speech and silence.
  size_t calls_per_second = 200;
  Duration churn_length = 60s;
  size_t big_message_calls = 10;
  /// Of the samples in each big message: in base64, with the rest of the message, just under 15 MiB, and so within
  /// the daemon's limit of 16 MiB.
  size_t big_message_audio = 11 << 20;
};

constexpr std::string_view row = "{:>12} {:>8} {:>7} {:>6} {:>9} {:>8} {:>7} {:>8} {:>6} {:>10} {:>11} {:>13}\n";

/// Of the callers' packets in the jitter scenario: 0 to this much late, so that they overtake each other, and this
/// share lost.
constexpr Duration callers_jitter = 40ms;
constexpr double callers_loss = 0.02;

std::string millis(Duration length) {
  return fmt::format("{:.2f}", length / 1.0ms);
}

/// To the nearest millisecond; nothing counts as 0.
int64_t whole_millis(std::optional<Duration> length) {
  return std::chrono::round<std::chrono::milliseconds>(length.value_or(Duration{})).count();
}

void print_heading() {
  fmt::print("{} cores\n\n", runtime::Runtime::available_cores());
  fmt::print("{:12} {:>23} {:>9} {:>16} {:>15} {:>10} {:>11} {:>13}\n", "", "CPU per call, ms/s", "KiB", "p99 late, ms",
             "frames dropped", "frames", "to silence,", "first frame,");
  fmt::print(row, "calls", "daemon", "floor", "ratio", "per call", "daemon", "floor", "daemon", "floor", "concealed",
             "worst ms", "ms med/worst");
}

void compare(const Load& load) {
  const std::string load_before = load_average();
  const LoadFigures daemon = measure_daemon(load);
  const auto floor = load.tls ? std::nullopt : std::optional(measure_floor(load));
  const std::string name = load.tls ? "TLS " : load.jitter > Duration{} ? "jitter " : "";
  fmt::print(row, fmt::format("{}{}", name, load.calls), millis(daemon.cpu_per_call),
             floor ? millis(floor->cpu_per_call) : "-",
             floor ? fmt::format("{:.2f}", 1.0 * daemon.cpu_per_call / floor->cpu_per_call) : "-",
             daemon.bytes_per_call / 1024, millis(daemon.lateness_p99), floor ? millis(floor->lateness_p99) : "-",
             daemon.frames_dropped, floor ? fmt::to_string(floor->frames_dropped) : "-", daemon.frames_concealed,
             millis(daemon.slowest_interruption.value_or(Duration{})),
             fmt::format("{}/{}", whole_millis(daemon.first_frame_median), whole_millis(daemon.first_frame_slowest)));
  fmt::print("{:>12} last frame, ms med/worst: {}/{}\n", "", whole_millis(daemon.last_frame_median),
             whole_millis(daemon.last_frame_slowest));
  fmt::print(
      "{:>12} {} marked frames, ms from packet to service med/worst: {}/{}; the last of each call: "
      "{}/{}\n",
      "", daemon.marks, whole_millis(daemon.mark_median), whole_millis(daemon.mark_slowest),
      whole_millis(daemon.last_mark_median), whole_millis(daemon.last_mark_slowest));
  fmt::print(
      "{:>12} callers' packets lost on the way: {}; counted lost by the daemon: {}; frames concealed besides them: "
      "{}\n",
      "", daemon.really_lost, daemon.counted_lost.value_or(0),
      daemon.frames_concealed - std::min(daemon.frames_concealed, daemon.really_lost));
  fmt::print("{:>12} frames dropped: {} of the callers', {} packets towards the phones, {} of the agents'\n", "",
             daemon.callers_frames_missed, daemon.packets_missing, daemon.agents_frames_lost);
  fmt::print("{:>12} send ticks skipped by the daemon: {}; phones' packets {} ms or more late: {} (latest {})\n", "",
             daemon.ticks_skipped.value_or(0), Phones::late_send / 1ms, daemon.late_sends, millis(daemon.latest_send));
  fmt::print("{:>12} load average of the machine, at the start and the end: {}, {}\n", "", load_before, load_average());
}

void report_history(size_t calls, int expired_days = 10) {
  const std::string load_before = load_average();
  const HistoryFigures history = measure_history(calls, expired_days);
  const auto megabytes = [](uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); };
  const auto seconds = [](Duration length) { return fmt::format("{:.2f} s", length / 1.0s); };
  fmt::print("\n{} finished calls, {} on disk\n", history.calls, megabytes(history.bytes_on_disk));
  fmt::print("start to ready: {} (empty: {})\n", seconds(history.start_to_ready),
             seconds(history.empty_start_to_ready));
  fmt::print("resident after start: {} (empty: {}, difference {})\n", megabytes(history.resident),
             megabytes(history.empty_resident),
             megabytes(history.resident > history.empty_resident ? history.resident - history.empty_resident : 0));
  fmt::print("outbox journal at the start: {} live, {} superseded ({} calls past the retention among them)\n",
             megabytes(history.live_at_start), megabytes(history.superseded_at_start), history.expired_calls);
  const auto ratio = [](uint64_t written, uint64_t appended) {
    return appended == 0 ? 0.0 : static_cast<double>(written) / static_cast<double>(appended);
  };
  fmt::print(
      "outbox under {} simulated days of {} callbacks a day: {} appended, {} compactions writing {}, {:.2f} bytes "
      "written a byte appended\n",
      history.load_days, history.callbacks_a_day, megabytes(history.appended), history.compactions,
      megabytes(history.written_by_compaction), ratio(history.written_by_compaction, history.appended));
  if (history.compactions > 0) {
    fmt::print("the last compaction: {} appended since the one before (or the start), {} written, {:.2f} a byte\n",
               megabytes(history.cycle_appended), megabytes(history.cycle_written),
               ratio(history.cycle_written, history.cycle_appended));
  }
  const auto above = [&](size_t resident) {
    return megabytes(resident > history.writer_resident_before ? resident - history.writer_resident_before : 0);
  };
  fmt::print(
      "resident of the outbox's writer above what it was before: {} once open, at most {} after a daily expiry, at "
      "most {} after a compaction\n",
      above(history.writer_resident_open), above(history.writer_resident_after_day),
      above(history.writer_resident_after_compaction));
  fmt::print("purge of one day: {} calls in {}\n", history.day_purge_calls, seconds(history.day_purge));
  fmt::print("load average of the machine, at the start and the end: {}, {}\n", load_before, load_average());
}

bool churn(const Plan& plan) {
  const std::string load_before = load_average();
  const ChurnFigures figures = measure_churn(plan.calls_per_second, plan.churn_length);
  fmt::print(
      "\n{} calls set up and ended at {:.1f} a second: {} failed, {} with exactly one CDR (load average {}, {})\n",
      figures.calls, figures.per_second, figures.failed, figures.with_one_cdr, load_before, load_average());
  return figures.failed < figures.calls && figures.with_one_cdr > 0;
}

void report_big_messages(const Plan& plan) {
  const auto megabytes = [](size_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); };
  for (const test::AiProtocol protocol : {test::AiProtocol::Gemini, test::AiProtocol::OpenAi}) {
    const std::string load_before = load_average();
    const BigMessageFigures figures = measure_big_messages(protocol, plan.big_message_calls, plan.big_message_audio);
    fmt::print(
        "\n{} calls, each sent one {} message of {} ({:.1f} MiB of samples): {} send ticks skipped; worst loop "
        "lag since the start {} ms before, {} ms after\n",
        plan.big_message_calls, to_string(protocol), megabytes(figures.message_bytes),
        static_cast<double>(figures.audio_bytes) / (1 << 20), figures.ticks_skipped, figures.lag_max_before_ms,
        figures.lag_max_ms);
    const size_t idle = figures.idle_resident;
    fmt::print(
        "resident: {} idle, {} with the calls up, at most {} while they read it, {} once they had ended ({} above "
        "idle); load average {}, {}\n",
        megabytes(idle), megabytes(figures.calls_resident), megabytes(figures.peak_resident),
        megabytes(figures.ended_resident), megabytes(figures.ended_resident - std::min(idle, figures.ended_resident)),
        load_before, load_average());
  }
}

bool run(const Plan& plan) {
  for (const size_t calls : plan.loads) compare({calls, plan.load_length});
  compare({.calls = plan.loads.back(), .length = plan.load_length, .tls = true});
  compare({.calls = plan.loads.back(), .length = plan.load_length, .jitter = callers_jitter, .loss = callers_loss});
  const bool churned = churn(plan);
  report_big_messages(plan);
  return churned;
}

void allow_all_descriptors() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool run(const std::string& argument, const std::string& count, const std::string& days) {
  allow_all_descriptors();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argument == "history") {
    report_history(count.empty() ? 300'000 : std::stoul(count), days.empty() ? 10 : std::stoi(days));
    return true;
  }
  if (argument == "big") {
    report_big_messages(Plan{});
    return true;
  }
  print_heading();
  if (argument.empty()) return run(Plan{});
  if (argument == "small") {
    const bool worked = run({.loads = {40},
                             .load_length = 1s,
                             .calls_per_second = 10,
                             .churn_length = 2s,
                             .big_message_calls = 2,
                             .big_message_audio = 1 << 20});
    report_history(2000);
    return worked;
  }
  if (argument == "tls") {
    compare({.calls = Plan().loads.back(), .length = Plan().load_length, .tls = true});
    return true;
  }
  if (argument == "churn") return churn(Plan{});
  if (argument == "jitter") {
    compare(
        {.calls = Plan().loads.back(), .length = Plan().load_length, .jitter = callers_jitter, .loss = callers_loss});
    return true;
  }
  compare({std::stoul(argument), Plan().load_length});
  return true;
}

}  // namespace
}  // namespace kelvaron::bench

int main(int argc, char** argv) try {
  // The test fixtures report a daemon that ends badly as a failure of GoogleTest.
  const auto argument = [&](int index) { return std::string(argc > index ? argv[index] : ""); };
  return kelvaron::bench::run(argument(1), argument(2), argument(3)) && !testing::Test::HasFailure() ? 0 : 1;
} catch (const std::exception& exception) {
  std::fprintf(stderr, "bench: %s\n", exception.what());
  return 1;
}
