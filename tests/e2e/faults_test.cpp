// The real daemon in bad weather: a rush of endings, crashes, a service and a disk that fail, and a long run.

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "base/scope_guard.h"
#include "media/audio_frame.h"
#include "media/g711.h"
#include "media/rtp_packet.h"
#include "store/db/db.h"
#include "support/daemon.h"
#include "support/fake_ai_service.h"
#include "support/fake_sip_peer.h"
#include "support/fake_web_server.h"
#include "support/own_network.h"
#include "support/runtime_test.h"
#include "support/stored_rows.h"
#include "support/tcp_client.h"
#include "support/tone.h"

namespace kelvaron {
namespace {

using test::Daemon;
using test::eventually;
using test::FakeCall;
using testing::Each;
using testing::Pair;
using testing::SizeIs;

constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
constexpr const char* plain_number = "100";
constexpr const char* recorded_number = "101";
constexpr std::string_view answered_calls = R"(kelvaron_calls_total{direction="inbound",disposition="ANSWERED"})";

/// The callers' end of the audio, at the one address that every offer names: each call that it is told of gets a frame
/// of a tone every 20 ms of the runtime's clock, in a stream of its own, and what comes back is counted.
class Phones {
 public:
  explicit Phones(runtime::Loop& loop) : player_(runtime::spawn_on(loop, play(state_))) {}

  [[nodiscard]] net::SocketAddress address() const { return state_->listener.address(); }
  [[nodiscard]] uint64_t packets_heard() const { return state_->heard; }

  void talk_to(const net::SocketAddress& call) {
    const auto streams = state_->streams.lock();
    streams->push_back(
        {call,
         {.payload_type = core::payload_type(core::Codec::Pcmu), .ssrc = static_cast<uint32_t>(streams->size() + 1)}});
  }
  /// To every call at once: nothing more is sent.
  void hang_up() { state_->streams.lock()->clear(); }

 private:
  struct Stream {
    net::SocketAddress to;
    media::RtpHeader next;
  };

  struct State {
    std::atomic<uint64_t> heard = 0;
    base::Guarded<std::vector<Stream>> streams;
    test::UdpListener listener{{net::IpAddress::loopback(), 0}, [this](auto&&... /*packet*/) { ++heard; }};
  };

  static Task<> play(std::shared_ptr<State> state) {
    std::string datagram(media::RtpHeader::size, '\0');
    std::ranges::transform(test::tone(1000, media::frame_samples), std::back_inserter(datagram),
                           media::G711::of(core::Codec::Pcmu).encoder());
    const auto header = std::span(reinterpret_cast<uint8_t*>(datagram.data()), media::RtpHeader::size);
    for (runtime::Interval ticks(runtime::now(), media::frame_period);;) {
      const runtime::Tick tick = co_await ticks;
      for (Stream& stream : *state->streams.lock()) {
        stream.next.write(header.first<media::RtpHeader::size>());
        state->listener.send(datagram, stream.to);
        ++stream.next.sequence;
        stream.next.timestamp += (1 + tick.skipped) * media::frame_samples;
      }
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  runtime::ScopedTask player_;
};

/// Another program that writes to a database, and holds its write lock meanwhile, so that the daemon's writes wait.
class OtherWriter {
 public:
  explicit OtherWriter(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &database_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("open");
    sqlite3_busy_timeout(database_, static_cast<int>(test::patience / 1ms));  // The daemon's writes are short.
  }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;
  ~OtherWriter() { sqlite3_close(database_); }

  void lock() {
    if (sqlite3_exec(database_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("lock");
    locked_at_ = std::chrono::steady_clock::now();
  }
  [[nodiscard]] bool holds_lock() const { return locked_at_.has_value(); }
  void unlock() {
    if (!std::exchange(locked_at_, std::nullopt)) return;
    if (sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("unlock");
  }

  /// To be called often while it writes: once it has held the lock for `longest`, lets go until another program has
  /// written, and takes it again. Never waits.
  void hold_for_at_most(Duration longest) {
    if (locked_at_ && std::chrono::steady_clock::now() - *locked_at_ >= longest) {
      version_ = data_version();
      unlock();
    } else if (!locked_at_ && data_version() != version_) {
      lock();
    }
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw std::runtime_error(fmt::format("cannot {} the database: {}", what, sqlite3_errmsg(database_)));
  }

  /// Changes whenever another connection commits.
  [[nodiscard]] int64_t data_version() const {
    sqlite3_stmt* statement = nullptr;
    const base::ScopeGuard finalize([&] { sqlite3_finalize(statement); });
    if (sqlite3_prepare_v2(database_, "PRAGMA data_version", -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW) {
      fail("read the version of");
    }
    return sqlite3_column_int64(statement, 0);
  }

  sqlite3* database_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> locked_at_;
  int64_t version_ = 0;
};

/// A small disk of the test's own on a folder of the daemon's, in the test's mount namespace, which the test fills and
/// empties again as another program would.
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, std::string_view size) : folder_(std::move(folder)) {
    if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot mount a tmpfs on " + folder_.string());
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() { umount2(folder_.c_str(), MNT_DETACH); }

  /// Writes a file of its own until the disk is full.
  void fill() const {
    const std::string page(4096, 'x');
    for (std::ofstream ballast(folder_ / "ballast"); ballast << page << std::flush;) {
    }
  }
  void empty() const { std::filesystem::remove(folder_ / "ballast"); }

 private:
  std::filesystem::path folder_;
};

class Faults : public test::RuntimeTest {
 protected:
  Faults() {
    rlimit descriptors{};  // The daemon inherits it.
    getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = descriptors.rlim_max;
    setrlimit(RLIMIT_NOFILE, &descriptors);
    trunk_.auto_respond("BYE", 200);
    trunk_.auto_respond("INVITE", 486);
  }

  /// No watchdog ends a call, however slowly the test runs.
  Daemon::Options options(size_t rtp_pairs) const {
    const auto route = [this](std::string_view did, bool recording) {
      return fmt::format(
          "[[inbound_route]]\ntrunk = 'carrier'\ndid = '{}'\nhandler = {{ type = 'static', objectives = 'listen', "
          "first_message = '', recording = {}, callback_url = '{}' }}\n",
          did, recording, client_.url());
    };
    return {.config = "[inbound]\nanswer_delay_ms = 0\ninitial_silence_ms = 0\n[media]\nrtp_timeout_secs = 0\n" +
                      trunk_.trunk_toml() + route(plain_number, false) + route(recorded_number, true) +
                      service_->configuration(test::AiProtocol::Gemini) +
                      "silence_nudge_secs = 600\nsilence_hangup_secs = 600\n",
            .rtp_pairs = rtp_pairs};
  }

  FakeCall invite(const Daemon& daemon, const char* number = plain_number) {
    return trunk_.call(daemon.sip_address(), {.did = number, .sdp = test::sdp_text(phones_.address())});
  }

  /// The lines of the daemon's log that name the call, with the last status that the API gave of it.
  static std::string lines_of(const Daemon& daemon, std::string_view call_id) {
    std::string said;
    for (const auto line : std::views::split(daemon.log(), '\n')) {
      if (std::string_view(line).contains(call_id)) said += std::string(std::string_view(line)) + "\n";
    }
    const test::HttpReply reply = daemon.get(fmt::format("/calls/{}", call_id));
    return said + fmt::format("GET /calls/{} answers {} {}", call_id, reply.status, reply.body);
  }

  /// Calls that are answered, stored and sent the caller's audio. They are placed a few at a time, so that no socket
  /// overflows.
  std::vector<FakeCall> connect(const Daemon& daemon, size_t count, const char* number = plain_number) {
    constexpr size_t at_a_time = 20;
    std::vector<FakeCall> calls;
    while (calls.size() < count) {
      const size_t first = calls.size();
      while (calls.size() < std::min(count, first + at_a_time)) calls.push_back(invite(daemon, number));
      const std::span batch = std::span(calls).subspan(first);
      const std::vector<test::SipText> answers = answers_to(batch);
      for (size_t i = 0; i < batch.size(); ++i) {
        const FakeCall& call = batch[i];
        const test::SipText& answer = answers[i];
        if (answer.status != 200 || !eventually([&] { return daemon.get("/calls/" + call.call_id()).status == 200; })) {
          throw std::runtime_error(fmt::format("call {} got {} and was not stored; the daemon said of it:\n{}",
                                               call.call_id(), answer.status, lines_of(daemon, call.call_id())));
        }
        phones_.talk_to(answer.rtp_address());
      }
    }
    return calls;
  }

  /// The final response to each call's INVITE, acknowledged as soon as it comes, as so many phones would: none waits
  /// for the test to be done with another, which under load can outlast the daemon's wait for the ACK. An INVITE that
  /// has had no response is sent again, as a caller does over UDP, at intervals that double from half a second: right
  /// after a burst the daemon's socket may still be full, and the system drops what comes on top.
  std::vector<test::SipText> answers_to(std::span<FakeCall> calls) {
    struct Caller {
      FakeCall* call;
      Duration interval = 500ms;
      Instant next_repeat = runtime::deadline_after(500ms);
      std::optional<test::SipText> answer;
    };
    std::map<std::string, Caller> callers;
    for (FakeCall& call : calls) callers.emplace(call.call_id(), Caller{.call = &call});
    const bool answered = eventually([&] {
      std::set<std::string> heard;
      std::set<std::string> finished;
      std::ignore = trunk_.count([&](const test::SipText& message) {
        if (message.status == 0 || message.method != "INVITE" || !callers.contains(message.call_id)) return false;
        heard.insert(message.call_id);
        if (message.status >= 200) finished.insert(message.call_id);
        return false;
      });
      bool all = true;
      for (auto& [call_id, caller] : callers) {
        if (caller.answer) continue;
        if (finished.contains(call_id)) {
          caller.answer = caller.call->final_response();
          continue;
        }
        all = false;
        if (!heard.contains(call_id) && runtime::now() >= caller.next_repeat) {
          caller.call->send(caller.call->invite());
          caller.interval *= 2;
          caller.next_repeat = runtime::deadline_after(caller.interval);
        }
      }
      return all;
    });
    std::vector<test::SipText> answers;
    for (const FakeCall& call : calls) {
      const Caller& caller = callers.at(call.call_id());
      if (!answered && !caller.answer) {
        throw std::runtime_error(fmt::format("call {} had no final response", call.call_id()));
      }
      answers.push_back(*caller.answer);
    }
    return answers;
  }

  /// Sends every BYE in one burst, and repeats those that a full socket has dropped. Meanwhile it takes the step over
  /// and over, until the step says that it is done.
  void hang_up_together(std::vector<FakeCall>& calls, std::function<bool()> meanwhile = [] { return true; }) {
    std::map<std::string, std::pair<const FakeCall*, test::SipText>> unanswered;
    for (FakeCall& call : calls) unanswered[call.call_id()] = {&call, call.make("BYE")};
    Instant next_burst;
    EXPECT_TRUE(eventually([&] {
      if (runtime::now() >= next_burst) {
        for (const auto& [call_id, bye] : unanswered) bye.first->send(bye.second);
        next_burst = runtime::deadline_after(500ms);
      }
      std::ignore = trunk_.count([&](const test::SipText& message) {
        return message.method == "BYE" && message.status == 200 && unanswered.erase(message.call_id) > 0;
      });
      if (meanwhile && meanwhile()) meanwhile = nullptr;
      return unanswered.empty() && !meanwhile;
    }));
    phones_.hang_up();
  }

  /// Waits until audio has gone both ways again: to the service and to the callers, a few frames for each call.
  [[nodiscard]] bool audio_flows(size_t calls) const {
    const uint64_t callers = service_->audio_messages_heard();
    const uint64_t agents = phones_.packets_heard();
    return eventually([&] {
      return service_->audio_messages_heard() >= callers + 5 * calls && phones_.packets_heard() >= agents + 5 * calls;
    });
  }

  static bool reaches(const Daemon& daemon, std::string_view series, size_t value) {
    return eventually([&] { return daemon.metric(series) == value; });
  }

  /// No call is up, and all that calls hold has come back.
  bool falls_idle(Daemon& daemon) const {
    return reaches(daemon, "kelvaron_active_calls", 0) &&
           reaches(daemon, "kelvaron_rtp_ports_available", daemon.options().rtp_pairs) &&
           eventually([&] { return !service_ || service_->open_connections() == 0; });
  }

  /// Stops the daemon once each call has had its callback. The database, the journal and the callbacks must then tell
  /// of the same calls, and one story of each. Returns it, by call id, with how each of its attempts ended, as in
  /// "completed ANSWERED caller answered".
  std::map<std::string, std::string> agreed_outcomes(Daemon& daemon) {
    EXPECT_TRUE(falls_idle(daemon));
    const store::Db db = run(store::Db::open(daemon.data_dir() / "kelvaron.db")).value();
    auto stored = run(test::all_calls(db)).value();
    std::map<std::string, std::set<Json>> reported;  // A callback may be repeated, but never with another content.
    size_t read = 0;
    for (const store::CallRow& row : stored) {
      const bool arrived = eventually([&] {
        if (reported.contains(row.call_id)) return true;
        for (const auto requests = client_.requests(); read < requests.size(); ++read) {
          const auto callback = base::parse_json(requests[read].body);  // A crash may have cut it short.
          if (callback) reported[callback->at("call_id")].insert(Json{callback->at("status"), callback->at("cdr")});
        }
        return false;
      });
      if (!arrived) throw std::runtime_error("no callback came for " + row.call_id);
    }
    daemon.stop();
    stored = run(test::all_calls(db)).value();  // Some may still have been queued.

    std::map<std::string, Json> records;
    for (const Json& line : daemon.cdr_lines()) {
      EXPECT_TRUE(records.emplace(line.at("cdr").at("call_id"), line.at("cdr")).second) << "recorded twice: " << line;
    }
    EXPECT_EQ(records.size(), stored.size());
    std::map<std::string, std::vector<std::string>> attempts;
    for (const store::AttemptRow& attempt : run(test::all_attempts(db)).value()) {
      EXPECT_TRUE(attempt.ended_at) << "an attempt of " << attempt.call_id << " is still open";
      attempts[attempt.call_id].push_back(attempt.result.value_or("-"));
    }
    std::map<std::string, std::string> outcomes;
    for (const store::CallRow& row : stored) {
      const Json& cdr = records.at(row.call_id);
      EXPECT_EQ(reported[row.call_id], std::set<Json>({Json{row.status, cdr}}));
      const Json& released_by = cdr.at("released_by");
      outcomes[row.call_id] = fmt::format("{} {} {} {}", row.status, cdr.at("disposition").get<std::string>(),
                                          released_by.is_null() ? "-" : released_by.get<std::string>(),
                                          fmt::join(attempts[row.call_id], ","));
    }
    return outcomes;
  }

  static auto all_ended(size_t count, std::string_view outcome) {
    return testing::AllOf(SizeIs(count), Each(Pair(testing::_, outcome)));
  }

  test::FakeSipPeer trunk_;
  Phones phones_{loop()};
  /// Every agent speaks half of the time, as the callers do all of it.
  std::optional<test::FakeAiService> service_{
      std::in_place,
      test::FakeAiService::Options{.on_setup = [](const test::FakeAiSession& agent) { agent.speak_half_the_time(440); },
                                   .record = false}};
  test::FakeWebServer client_;
};

TEST_F(Faults, AThousandCallsThatEndTogetherAreAllRecorded) {
  constexpr size_t count = sanitized ? 400 : 1000;  // Either is more than the database's queue holds.
  Daemon daemon(options(count));
  std::vector<FakeCall> calls = connect(daemon, count);
  ASSERT_TRUE(audio_flows(count));
  // Another program writes meanwhile, until the endings have filled the database's queue: requests of the API are then
  // refused, but what the calls leave waits its turn. The daemon's writes wait only seconds for the lock, so the other
  // program lets one through now and then. Under a sanitizer the endings come too slowly to fill the queue at all.
  OtherWriter other_writer(daemon.data_dir() / "kelvaron.db");
  if (!sanitized) other_writer.lock();
  hang_up_together(calls, [&] {
    if (sanitized) return true;
    // While the other program lets go, the daemon's writes drain the queue, and the request could find room.
    if (!other_writer.holds_lock() || daemon.metric("kelvaron_db_queue_depth") < store::Db::queue_capacity) {
      other_writer.hold_for_at_most(2s);
      return false;
    }
    EXPECT_EQ(daemon.post("/calls", {{"call_id", "refused"}, {"destination", "200"}}).status, 503);
    other_writer.unlock();
    return true;
  });
  ASSERT_TRUE(reaches(daemon, answered_calls, count));
  ASSERT_TRUE(falls_idle(daemon));

  ASSERT_TRUE(eventually([&] { return daemon.get("/ready").status == 200; }));
  connect(daemon, 1).front().hang_up();  // It is still in service.
  EXPECT_THAT(agreed_outcomes(daemon), all_ended(count + 1, "completed ANSWERED caller answered"));
}

TEST_F(Faults, KilledAgainAndAgainItGivesEachCallOneOutcomeAndItsCallback) {
  constexpr size_t rounds = sanitized ? 8 : 25;
  constexpr size_t calls_per_round = 20;
  std::mt19937 random(std::random_device{}());
  const auto pause_up_to = [&](Duration longest) {
    std::this_thread::sleep_for(longest * std::uniform_real_distribution()(random));
  };

  Daemon daemon(options(100));
  std::vector<std::string> promised;
  for (size_t round = 0; round < rounds; ++round) {
    // The moments are drawn from how long the same work has just taken, so they fall inside it on any machine.
    const Instant began = runtime::now();
    std::vector<FakeCall> calls = connect(daemon, calls_per_round, round % 2 == 0 ? plain_number : recorded_number);
    const Duration busy = runtime::now() - began;
    for (const FakeCall& call : calls) promised.push_back(call.call_id());
    promised.push_back(fmt::format("outbound-{}", round));
    const Json request = {{"call_id", promised.back()}, {"destination", "200"}, {"callback_url", client_.url()}};
    ASSERT_EQ(daemon.post("/calls", request).status, 202);
    ASSERT_TRUE(audio_flows(calls.size()));
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i % 2 == 0) calls[i].send(calls[i].make("BYE"));  // The others are still talking when it dies.
      invite(daemon);
    }
    pause_up_to(busy);
    daemon.kill();
    phones_.hang_up();

    daemon.options().until = Daemon::Until::Spawned;  // Once more, while it repairs what the last crash left.
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_log("configuration loaded"));
    pause_up_to(busy);
    daemon.kill();
    daemon.options().until = Daemon::Until::Ready;
    daemon.start();
  }

  const auto outcomes = agreed_outcomes(daemon);
  for (const std::string& call_id : promised) EXPECT_TRUE(outcomes.contains(call_id)) << call_id;
}

TEST_F(Faults, WhenTheAiServiceVanishesItsCallsAreHungUpAndNewOnesRefused) {
  constexpr size_t count = 40;
  Daemon daemon(options(count));
  std::vector<FakeCall> calls = connect(daemon, count);
  ASSERT_TRUE(audio_flows(count));
  service_.reset();
  for (FakeCall& call : calls) call.expect("BYE");
  phones_.hang_up();
  ASSERT_TRUE(falls_idle(daemon));

  EXPECT_EQ(invite(daemon).final_response().status, 480);
  EXPECT_EQ(daemon.metric("kelvaron_inbound_rejected_total"), 1);
  EXPECT_TRUE(reaches(daemon, answered_calls, count));
  EXPECT_THAT(agreed_outcomes(daemon), all_ended(count, "completed ANSWERED watchdog_silence answered"));
}

TEST_F(Faults, IdleHttpSocketsLeaveCallsTheirDescriptors) {
  constexpr size_t descriptors = 256;  // Of which a quarter may be HTTP connections.
  constexpr size_t sockets = 2 * descriptors;
  Daemon::Options settings = options(4);
  settings.launcher = {"prlimit", fmt::format("--nofile={}", descriptors)};
  Daemon daemon(settings);
  std::vector<test::TcpClient> idle;
  idle.reserve(sockets);
  while (idle.size() < sockets) idle.emplace_back(daemon.http_port());
  ASSERT_TRUE(eventually([&] {
    return daemon.log().contains("HTTP connection limit reached") || daemon.log().contains("cannot accept");
  }));

  FakeCall call = invite(daemon);
  ASSERT_EQ(call.final_response().status, 200);
  call.hang_up();
  EXPECT_EQ(daemon.wait_for_cdr(call.call_id())["disposition"], "ANSWERED");
  EXPECT_FALSE(daemon.log().contains("cannot accept"));
  EXPECT_FALSE(daemon.log().contains("Too many open files"));

  idle.clear();
  EXPECT_TRUE(eventually([&] { return daemon.send({.method = "GET", .target = "/health"}).status == 200; }));
  EXPECT_GE(daemon.metric("kelvaron_http_connections_refused_total"), sockets - descriptors / 4);
}

TEST_F(Faults, AFullDiskIsCountedAndCostsNoRecordOnceThereIsRoomAgain) {
  RUN_WITH_OWN_MOUNTS();
  constexpr size_t count = 10;
  Daemon daemon(options(count));
  daemon.stop();
  const SmallDisk disk(daemon.data_dir(), "64m");
  daemon.start();
  std::vector<FakeCall> calls = connect(daemon, count, recorded_number);
  ASSERT_TRUE(audio_flows(count));

  disk.fill();
  ASSERT_TRUE(eventually([&] { return daemon.metric("kelvaron_recording_frames_dropped_total") > 0; }));
  EXPECT_EQ(trunk_.count("BYE"), 0) << "a call goes on without its recording";
  hang_up_together(calls);
  EXPECT_TRUE(reaches(daemon, "kelvaron_cdr_persist_failures_total", count));
  EXPECT_TRUE(eventually([&] { return daemon.metric("kelvaron_journal_write_errors_total") > 0; }));
  EXPECT_TRUE(falls_idle(daemon));
  EXPECT_EQ(invite(daemon).final_response().status, 503) << "a call that cannot be recorded is not taken";

  disk.empty();
  daemon.restart();
  EXPECT_THAT(agreed_outcomes(daemon), all_ended(count, "completed ANSWERED caller answered"));
}

// The disk stays full until the end: the journals cannot write what the call left them, and the stop must end the
// writers in time and tell what becomes of their records.
TEST_F(Faults, AShutdownOnAFullDiskEndsItsWritersAndSaysWhatTheyCouldNotWrite) {
  RUN_WITH_OWN_MOUNTS();
  Daemon::Options settings = options(2);
  settings.config = "shutdown_deadline_secs = 4\n" + settings.config;
  Daemon daemon(settings);
  daemon.stop();
  const SmallDisk disk(daemon.data_dir(), "16m");
  daemon.start();
  std::vector<FakeCall> calls = connect(daemon, 1);

  disk.fill();
  hang_up_together(calls);
  EXPECT_TRUE(reaches(daemon, "kelvaron_cdr_persist_failures_total", 1));
  EXPECT_TRUE(falls_idle(daemon));
  const auto signalled = std::chrono::steady_clock::now();
  daemon.process().signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(), EXIT_FAILURE);
  // The documented limits: the phases end a tenth before the deadline, leaving room to close the database and write
  // out the log, which a stuck database thread can stretch by 1 s and an unread output by 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s + 6s);
  const std::string log = daemon.log();
  std::smatch elapsed;
  ASSERT_TRUE(std::regex_search(log, elapsed, std::regex("shutdown phases complete elapsed_ms=([0-9]+)")));
  EXPECT_LT(std::stoi(elapsed[1]), 3600);
  EXPECT_THAT(log, testing::HasSubstr("CDR finalization journal stopped with records not written; the next start "
                                      "rebuilds them from the database, and records a call still in progress there "
                                      "as failed with no talk time records=1"));
  EXPECT_THAT(log, testing::HasSubstr("callback journal stopped with records not written; the next start enqueues "
                                      "those callbacks again from the CDR journal and the database records=1"));
  EXPECT_THAT(log, testing::HasSubstr("failed to shutdown journals error=CDR shutdown flush timed out (1 record not "
                                      "written)"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("shut down cleanly")));

  // What the next start does with them, as it said.
  disk.empty();
  daemon.start();
  EXPECT_THAT(agreed_outcomes(daemon), all_ended(1, "failed FAILED shutdown interrupted"));
}

// Only the journals' disks are full when SIGTERM ends a call after 8 s of talk: the database has its talk time, and the
// next start must bill the record that it rebuilds from it in full, and say what that record lacks.
TEST_F(Faults, ARecordThatTheJournalsCouldNotTakeAtShutdownIsRebuiltWithItsTalkTime) {
  RUN_WITH_OWN_MOUNTS();
  Daemon::Options settings = options(2);
  settings.config = "shutdown_deadline_secs = 4\n" + settings.config;
  Daemon daemon(settings);
  daemon.stop();
  const SmallDisk cdr_disk(daemon.data_dir() / "cdr", "1m");
  const SmallDisk callback_disk(daemon.data_dir() / "callbacks", "1m");
  daemon.start();
  std::vector<FakeCall> calls = connect(daemon, 1);
  const auto answered = std::chrono::steady_clock::now();
  for (const SmallDisk* disk : {&cdr_disk, &callback_disk}) disk->fill();
  std::this_thread::sleep_until(answered + 8s);  // The talk time that the record must show.
  daemon.process().signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(), EXIT_FAILURE);
  EXPECT_THAT(daemon.log(), testing::HasSubstr("CDR finalization journal stopped with records not written"));

  for (const SmallDisk* disk : {&cdr_disk, &callback_disk}) disk->empty();
  daemon.start();
  EXPECT_THAT(agreed_outcomes(daemon), all_ended(1, "completed ANSWERED shutdown answered"));
  const Json cdr = daemon.wait_for_cdr(calls[0].call_id());
  EXPECT_NEAR(cdr.at("billsec").get<double>(), 8, 1);
  EXPECT_THAT(daemon.log(), testing::HasSubstr("reconcile: records rebuilt from the database; they lack the codec, "
                                               "the RTP packet counts and who hung up count=1\n"));
}

TEST_F(Faults, ThousandsOfCallsLeaveNothingBehind) {
  constexpr size_t waves = sanitized ? 10 : 30;
  constexpr size_t wave_size = 100;
  Daemon daemon(options(wave_size));
  size_t ended = 0;
  const auto wave = [&] {
    std::vector<FakeCall> calls = connect(daemon, wave_size * 9 / 10);
    std::ranges::move(connect(daemon, wave_size / 10, recorded_number), std::back_inserter(calls));
    EXPECT_TRUE(audio_flows(calls.size()));
    hang_up_together(calls);
    ended += calls.size();
    return reaches(daemon, answered_calls, ended) && falls_idle(daemon);
  };
  const auto entries = [&](std::string_view table) {
    return std::ranges::distance(
        std::filesystem::directory_iterator(fmt::format("/proc/{}/{}", daemon.process().pid(), table)));
  };

  // The first wave brings about all that is made on first use.
  ASSERT_TRUE(wave());
  daemon.wait_for_cdr(Json::parse(client_.next_request().body).at("call_id").get<std::string>());
  const auto descriptors = entries("fd");
  const auto threads = entries("task");
  const double memory = daemon.metric("kelvaron_rss_bytes").value();

  for (size_t i = 0; i < waves; ++i) ASSERT_TRUE(wave());
  const double growth_per_call = (daemon.metric("kelvaron_rss_bytes").value() - memory) / (waves * wave_size);
  EXPECT_TRUE(eventually([&] { return entries("fd") <= descriptors; })) << entries("fd") << " > " << descriptors;
  EXPECT_TRUE(eventually([&] { return entries("task") <= threads; })) << entries("task") << " > " << threads;
  // An ended call keeps its SIP transactions for 32 s, and its entry in the outbox. Sanitizers hold on to freed memory.
  if (!sanitized) EXPECT_LT(growth_per_call, 16 * 1024);
  RecordProperty("bytes_per_call", static_cast<int>(growth_per_call));
}

}  // namespace
}  // namespace kelvaron
