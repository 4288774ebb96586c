#include "scenarios.h"

#include <unistd.h>

#include <fstream>

#include "caller.h"
#include "phones.h"
#include "process.h"
#include "support/daemon.h"
#include "support/fake_ai_service.h"
#include "support/runtime_test.h"
#include "support/tone.h"

namespace kelvaron::bench {
namespace {

using Arrivals = std::vector<Phones::Arrival>;
using test::AiProtocol;

constexpr Duration warm_up = 2s;
/// After the measurement the load goes on: the interruptions are spread over the first half of this.
constexpr Duration encore = 2s;

/// The fake AI service, with its sessions in the order of their set-up.
struct Agents {
  explicit Agents(bool tls)
      : service({.tls = tls ? std::optional(test::Certificate::Valid) : std::nullopt,
                 .on_setup = std::bind_front(&Agents::adopt, this),
                 .record = false}) {}

  void adopt(const test::FakeAiSession& session) {
    session.speak_half_the_time(500);
    sessions.lock()->push_back(session);
  }

  base::Guarded<std::vector<test::FakeAiSession>> sessions;
  test::FakeAiService service;
};

/// `KELVAROND` names another build of the daemon to measure, an older one say, under the same load.
std::string other_daemon() {
  const char* path = std::getenv("KELVAROND");
  return path ? path : "";
}

/// `KELVAROND_CORES` puts the daemon, or the floor, on those cores (as taskset reads them), so that the phones and the
/// service, which stand for other machines, do not wait for the cores that it keeps busy.
std::vector<std::string> placement() {
  const char* cores = std::getenv("KELVAROND_CORES");
  return cores ? std::vector<std::string>{"taskset", "-c", cores} : std::vector<std::string>{};
}

test::Daemon::Options daemon_options(const Caller& caller, const test::FakeAiService& service, size_t calls,
                                     AiProtocol protocol = AiProtocol::Gemini) {
  return {.config = fmt::format("[inbound]\nanswer_delay_ms = 0\ninitial_silence_ms = 0\n"
                                "[[trunk]]\nname = 'load'\nregistrar = '{}'\nusername = 'load'\npassword = ''\n"
                                "number = '100'\nregister = false\n"
                                "[[inbound_route]]\ntrunk = 'load'\ndid = '*'\n"
                                "handler = {{ type = 'static', objectives = 'Talk.', first_message = '' }}\n{}",
                                caller.address(), service.configuration(protocol)),
          .environment = {{"SSL_CERT_FILE", test::trusted_certificates_file()}},
          .rtp_pairs = calls,
          .launcher = placement(),
          .program = other_daemon()};
}

Duration cpu_time(pid_t process) {
  clockid_t clock{};
  timespec used{};
  require(clock_getcpuclockid(process, &clock) == 0 && clock_gettime(clock, &used) == 0, "the process has ended");
  return to_duration(used);
}

/// Adds the lateness of each packet of a stream, and returns how many are missing. A packet is due where its time stamp
/// says, counted from the grid point before the stream's most punctual packet.
uint64_t add_lateness(const Arrivals& stream, Instant from, Instant to, std::vector<Duration>& lateness) {
  const auto first = std::ranges::lower_bound(stream, from, {}, &Phones::Arrival::at);
  const auto end = std::ranges::lower_bound(stream, to, {}, &Phones::Arrival::at);
  require(first != end && end != stream.end(), "a call carried no RTP, or its RTP stopped");
  const auto index_of = [&](const Phones::Arrival& packet) {
    return static_cast<int64_t>((packet.timestamp - first->timestamp) / packet_samples);
  };
  std::vector<Duration> offsets;
  for (const auto& packet : std::span(first, end)) {
    offsets.push_back(packet.at.time_since_epoch() - packet_period * index_of(packet));
  }
  const Duration origin = std::ranges::min(offsets) / tick_grid * tick_grid;
  for (const Duration offset : offsets) lateness.push_back(offset - origin);
  return index_of(*end) - (end - first);
}

/// Each mark that the service heard, against the latest that the phone sent before it: marks are far further apart
/// than any delay. Adds to `all` and returns the call's last.
std::optional<Duration> add_mark_delays(const std::vector<Instant>& sent, const std::vector<Instant>& heard,
                                        std::vector<Duration>& all) {
  std::optional<Duration> last;
  for (const Instant at : heard) {
    const auto after = std::ranges::upper_bound(sent, at);
    if (after == sent.begin()) continue;
    last = at - *std::prev(after);
    all.push_back(*last);
  }
  return last;
}

/// From the interruption to the first silent packet. Nothing if the agent was not being heard.
std::optional<Duration> time_to_silence(const Arrivals& stream, Instant interruption) {
  const auto next = std::ranges::lower_bound(stream, interruption, {}, &Phones::Arrival::at);
  if (next == stream.begin() || std::prev(next)->silent) return std::nullopt;
  const auto silence = std::find_if(next, stream.end(), std::mem_fn(&Phones::Arrival::silent));
  require(silence != stream.end(), "an agent never fell silent");
  return silence->at - interruption;
}

std::vector<Instant> interrupt_each(const std::vector<test::FakeAiSession>& sessions) {
  std::vector<Instant> times;
  const Instant start = Clock::now();
  for (const test::FakeAiSession& session : sessions) {
    std::this_thread::sleep_until(start + encore / 2 * times.size() / sessions.size());
    times.push_back(Clock::now());
    session.interrupt();
  }
  return times;
}

/// The same for the daemon and the floor, once the calls are up. `bytes_per_call` is left at the whole process's size.
LoadFigures measure(const Load& load, pid_t process, Agents& agents, Phones& phones,
                    std::vector<net::SocketAddress> peers, bool is_daemon) {
  require(test::eventually([&] { return agents.sessions.lock()->size() == load.calls; }), "AI sessions are missing");
  const size_t packets = (warm_up + load.length + encore) / packet_period;
  phones.start(std::move(peers), packets, load.jitter, load.loss);
  std::this_thread::sleep_for(warm_up);

  const Instant from = Clock::now();
  const Duration cpu_before = cpu_time(process);
  std::this_thread::sleep_for(load.length);
  const Duration cpu = cpu_time(process) - cpu_before;
  const Instant to = Clock::now();
  LoadFigures figures{.cpu_per_call = std::chrono::duration_cast<Duration>(cpu * (1.0s / (to - from)) / load.calls),
                      .bytes_per_call = resident_bytes(process)};

  const auto interruptions = interrupt_each(std::vector(*agents.sessions.lock()));
  const auto streams = phones.finish();
  std::this_thread::sleep_for(500ms);  // For the callers' last frames to reach the service.
  require(agents.service.audio_messages_heard() > 0, "the AI service heard nothing");
  // The daemon sends a frame every 20 ms from the first packet to the end, concealing what did not come in time, so
  // only its frames of sound are the phones' own. The floor forwards each packet as it comes.
  const uint64_t heard = is_daemon ? agents.service.voiced_messages_heard() : agents.service.audio_messages_heard();
  figures.really_lost = phones.lost();
  figures.late_sends = phones.late_sends();
  figures.latest_send = phones.latest_send();
  const uint64_t sent = packets * load.calls - figures.really_lost;
  figures.callers_frames_missed = sent - std::min(heard, sent);
  figures.frames_dropped = figures.callers_frames_missed;
  if (is_daemon) {
    std::vector<Duration> delays;
    std::vector<Duration> end_delays;
    std::vector<Duration> mark_delays;
    std::vector<Duration> last_mark_delays;
    const auto sessions = *agents.sessions.lock();
    for (size_t call = 0; call < load.calls; ++call) {
      if (const auto voiced = sessions[call].first_voiced()) delays.push_back(*voiced - phones.first_sent()[call]);
      if (const auto voiced = sessions[call].last_voiced()) end_delays.push_back(*voiced - phones.last_sent()[call]);
      figures.frames_concealed += sessions[call].gaps_in_sound();
      if (const auto last = add_mark_delays(phones.marks_sent()[call], sessions[call].marks_heard(), mark_delays)) {
        last_mark_delays.push_back(*last);
      }
    }
    require(!mark_delays.empty(), "no mark reached the service");
    std::ranges::sort(mark_delays);
    std::ranges::sort(last_mark_delays);
    figures.marks = mark_delays.size();
    figures.mark_median = mark_delays[mark_delays.size() / 2];
    figures.mark_slowest = mark_delays.back();
    figures.last_mark_median = last_mark_delays[last_mark_delays.size() / 2];
    figures.last_mark_slowest = last_mark_delays.back();
    require(!delays.empty(), "no frame of sound reached the service");
    std::ranges::sort(delays);
    std::ranges::sort(end_delays);
    figures.first_frame_median = delays[delays.size() / 2];
    figures.first_frame_slowest = delays.back();
    figures.last_frame_median = end_delays[end_delays.size() / 2];
    figures.last_frame_slowest = end_delays.back();
  }

  std::vector<Duration> lateness;
  for (size_t call = 0; call < load.calls; ++call) {
    figures.packets_missing += add_lateness(streams[call], from, to, lateness);
    figures.slowest_interruption =
        std::max(figures.slowest_interruption, time_to_silence(streams[call], interruptions[call]));
  }
  figures.frames_dropped += figures.packets_missing;
  std::ranges::sort(lateness);
  figures.lateness_p99 = lateness[lateness.size() * 99 / 100];
  return figures;
}

/// A counter or gauge of the daemon's, 0 while it has none.
uint64_t metric_of(const test::Daemon& daemon, std::string_view series) {
  return static_cast<uint64_t>(daemon.metric(series).value_or(0));
}

/// Gaps in the agent's speech, and chunks of it that found no room.
uint64_t agent_audio_lost(const test::Daemon& daemon) {
  const std::string log = daemon.log();
  const auto lost_chunks = std::ranges::count_if(
      base::split(log, '\n'), [](std::string_view line) { return line.contains("trame agent perdue"); });
  return lost_chunks + metric_of(daemon, "kelvaron_playout_underruns_total");
}

/// Dials one call to each phone, one after the other, so that the nth session is that of the nth phone. Returns the
/// daemon's end of each call's RTP.
std::vector<net::SocketAddress> dial_each(Caller& caller, const test::Daemon& daemon, const Phones& phones,
                                          size_t calls) {
  std::vector<net::SocketAddress> peers;
  for (size_t call = 0; call < calls; ++call) {
    caller.dial(daemon.sip_address(), phones.address(call));
    caller.settle();
    require(caller.calls()[call].state == Caller::State::Answered, "a call was not answered");
    peers.push_back(caller.calls()[call].rtp);
  }
  return peers;
}

void hang_up_each(Caller& caller) {
  for (size_t call = 0; call < caller.calls().size(); ++call) {
    caller.hang_up(call);
    caller.settle();
    require(caller.calls()[call].state == Caller::State::Ended, "a call did not last");
  }
}

}  // namespace

LoadFigures measure_daemon(const Load& load) {
  Agents agents(load.tls);
  Phones phones(load.calls);
  Caller caller;
  test::Daemon daemon(daemon_options(caller, agents.service, load.calls));
  const size_t idle_bytes = resident_bytes(daemon.process().pid());

  LoadFigures figures =
      measure(load, daemon.process().pid(), agents, phones, dial_each(caller, daemon, phones, load.calls), true);
  require(figures.slowest_interruption.has_value(), "no agent was heard");
  figures.bytes_per_call = (figures.bytes_per_call - idle_bytes) / load.calls;
  figures.agents_frames_lost = agent_audio_lost(daemon);
  figures.frames_dropped += figures.agents_frames_lost;
  figures.counted_lost = metric_of(daemon, "kelvaron_rtp_lost_packets_total");
  figures.ticks_skipped = metric_of(daemon, "kelvaron_send_ticks_skipped_total");
  hang_up_each(caller);
  return figures;
}

LoadFigures measure_floor(const Load& load) {
  Agents agents(false);
  Phones phones(load.calls);
  const test::PortBlock ports(load.calls);
  const std::string url = agents.service.url(AiProtocol::Gemini);
  std::vector<std::string> command = placement();
  command.insert(
      command.end(),
      {FLOOR_PATH, fmt::to_string(load.calls), fmt::to_string(ports[0]), fmt::to_string(phones.address(0).port),
       fmt::to_string(std::stoi(url.substr(url.rfind(':') + 1))), fmt::to_string((load.length + test::patience) / 1s)});
  const test::ChildProcess floor({.command = std::move(command)});
  std::vector<net::SocketAddress> peers(load.calls);
  for (size_t call = 0; call < load.calls; ++call) peers[call] = {net::IpAddress::loopback(), ports[call]};
  return measure(load, floor.pid(), agents, phones, std::move(peers), false);
}

ChurnFigures measure_churn(size_t per_second, Duration length) {
  const test::FakeAiService service(
      {.on_setup = [](const test::FakeAiSession& session) { session.speak_half_the_time(500); }, .record = false});
  const Phones deaf_phone(1);
  Caller caller;
  const test::Daemon daemon(daemon_options(caller, service, 5 * per_second));

  ChurnFigures figures{.calls = per_second * (length / 1s)};
  const Instant start = Clock::now();
  for (size_t step = 0; step < figures.calls + per_second; ++step) {
    caller.serve_until(start + Duration(1s) * step / per_second);
    if (step == figures.calls) figures.per_second = static_cast<double>(step * 1.0s / (Clock::now() - start));
    if (step < figures.calls) caller.dial(daemon.sip_address(), deaf_phone.address(0));
    if (step >= per_second) caller.hang_up(step - per_second);
  }
  caller.settle();
  figures.failed = figures.calls - std::ranges::count(caller.calls(), Caller::State::Ended, &Caller::Call::state);

  std::ignore = test::eventually([&] { return daemon.cdr_lines().size() >= figures.calls; });
  std::map<std::string, int> records;
  for (const Json& line : daemon.cdr_lines()) ++records[line.at("cdr").at("call_id").get<std::string>()];
  figures.with_one_cdr = std::ranges::count_if(records, [](const auto& entry) { return entry.second == 1; });
  return figures;
}

BigMessageFigures measure_big_messages(AiProtocol protocol, size_t calls, size_t audio_bytes) {
  // Long enough for every message to have been read and played into the buffers, which hold two minutes.
  constexpr Duration reading = 4s;
  constexpr Duration settling = 2s;
  Agents agents(false);
  Phones phones(calls);
  Caller caller;
  test::Daemon daemon(daemon_options(caller, agents.service, calls, protocol));
  const pid_t process = daemon.process().pid();
  BigMessageFigures figures{.audio_bytes = audio_bytes, .idle_resident = resident_bytes(process)};

  auto peers = dial_each(caller, daemon, phones, calls);
  require(test::eventually([&] { return agents.sessions.lock()->size() == calls; }), "AI sessions are missing");
  phones.start(std::move(peers), (warm_up + reading + settling) / packet_period);
  std::this_thread::sleep_for(warm_up);

  const auto samples = test::tone(500, audio_bytes / sizeof(int16_t), test::FakeAiSession::speech_rate);
  const std::string message = agents.sessions.lock()->front().speech(samples);
  figures.message_bytes = message.size();
  const uint64_t ticks_before = metric_of(daemon, "kelvaron_send_ticks_skipped_total");
  figures.lag_max_before_ms = metric_of(daemon, "kelvaron_event_loop_lag_ms_max");
  figures.calls_resident = resident_bytes(process);
  for (const test::FakeAiSession& session : *agents.sessions.lock()) session.send(message);
  for (const Instant end = Clock::now() + reading; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    figures.peak_resident = std::max(figures.peak_resident, resident_bytes(process));
  }
  figures.ticks_skipped = metric_of(daemon, "kelvaron_send_ticks_skipped_total") - ticks_before;
  figures.lag_max_ms = metric_of(daemon, "kelvaron_event_loop_lag_ms_max");

  std::ignore = phones.finish();
  hang_up_each(caller);
  require(test::eventually([&] { return metric_of(daemon, "kelvaron_active_calls") == 0; }), "calls did not end");
  std::this_thread::sleep_for(settling);
  figures.ended_resident = resident_bytes(process);
  return figures;
}

}  // namespace kelvaron::bench
