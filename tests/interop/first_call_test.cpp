// The README's first call, with Linphone's command-line telephone and with baresip on the same machine: at their
// defaults, but for the IPv4 media and the port that the README asks of them, against the example configuration.

#include <fcntl.h>

#include <fstream>

#include "base/file.h"
#include "interop/softphone.h"
#include "media/wav_file.h"
#include "support/daemon.h"
#include "support/own_network.h"
#include "support/runtime_test.h"
#include "support/tone.h"

namespace kelvaron {
namespace {

using test::Daemon;
using test::eventually;

constexpr double phone_tone = 1000;

/// The example configuration, with the ports and the data directory of the test's daemon.
std::string example_configuration() {
  std::string kept;
  for (const std::string_view line :
       base::split(base::read_file(KELVARON_SOURCE_DIR "/config.example.toml").value(), '\n')) {
    if (line == "[daemon]" || line.starts_with("http_port") || line.starts_with("sip_port") ||
        line.starts_with("rtp_port_range")) {
      continue;
    }
    kept += fmt::format("{}\n", line);
  }
  return kept;
}

/// linphonec, which reads its commands from standard input: here a pipe that the test writes to. It plays a tone as
/// its microphone, and keeps what it hears in a WAV file of the test's choice.
class Linphone {
 public:
  Linphone() : process_(set_up(directory_)) {
    commands_.open(directory_.path() / "commands");
    for (const char* line : {"soundcard use files", "ipv6 disable", "ports sip 5062", "autoanswer enable"}) {
      command(line);
    }
    command(fmt::format("play {}", (directory_.path() / "tone.wav").string()));
  }

  void command(std::string_view line) { commands_ << line << '\n' << std::flush; }

  /// From the next call on, what it hears goes to that file.
  void record_into(std::string_view name) { command(fmt::format("record {}", (directory_.path() / name).string())); }

  [[nodiscard]] bool prints(std::string_view text) { return process_.wait_for_output(text); }

  [[nodiscard]] bool has_heard(std::string_view name, double hertz) const {
    constexpr size_t enough_frames = 25;
    return eventually([&] {
      const auto file = base::read_file(directory_.path() / name);
      return file && test::frames_with_tone(test::wav_samples(*file), hertz) >= enough_frames;
    });
  }

 private:
  static test::ChildProcess::Options set_up(const test::TempDir& directory) {
    constexpr size_t minute = 60 * 8000;
    const auto tone = media::WavFile::create(directory.path() / "tone.wav").value();
    tone.write(0, test::tone(phone_tone, minute)).value();
    tone.set_length(minute).value();
    directory.write("linphonerc", "");
    // Without the data directory that a user's first run of Linphone makes, it refuses every call with 503.
    std::filesystem::create_directories(directory.path() / ".local/share/linphone");
    if (mkfifo((directory.path() / "commands").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    return {.command = {"sh", "-c", "exec linphonec -c linphonerc < commands"},
            .environment = {{"HOME", directory.path().string()}},
            .directory = directory.path()};
  }

  test::TempDir directory_;
  test::ChildProcess process_;
  std::ofstream commands_;
};

/// Waits for that many records, and gives the last one's story, as in "inbound ANSWERED caller".
std::string outcome_of_call(const Daemon& daemon, size_t number) {
  if (!eventually([&] { return daemon.cdr_lines().size() >= number; })) return "no record";
  const Json cdr = daemon.cdr_lines().at(number - 1).at("cdr");
  const auto text = [&](const char* key) { return cdr.at(key).is_null() ? "-" : cdr.at(key).get<std::string>(); };
  return fmt::format("{} {} {}", text("direction"), text("disposition"), text("released_by"));
}

/// The machine's LAN address, which a telephone announces in its SDP while it sends to loopback from 127.0.0.1.
void give_the_machine_a_lan_address() {
  test::output_of({"ip", "address", "add", "10.9.0.5/24", "dev", "lo"});
  test::output_of({"ip", "route", "add", "default", "dev", "lo", "src", "10.9.0.5"});
}

/// The premise of the tests: on every call the telephone sent its RTP from loopback, and its SDP announced the address
/// that `announced` gives for that call. Where that is the LAN address, only a latch that also trusts the SIP peer's
/// address lets its audio in.
void expect_announced_and_latched(const Daemon& daemon, const std::vector<std::string>& announced) {
  const auto values_of = [&](std::string_view message, std::string_view key) {
    const std::string log = daemon.log();
    std::vector<std::string> values;
    for (const std::string_view line : base::split(log, '\n')) {
      const size_t field = line.find(fmt::format(" {}=", key));
      if (!line.contains(message) || field == std::string_view::npos) continue;
      const std::string_view value = line.substr(field + key.size() + 2);
      const std::string_view address = value.substr(0, value.find(' '));
      values.emplace_back(address.substr(0, address.rfind(':')));
    }
    return values;
  };
  EXPECT_TRUE(eventually([&] { return values_of("RTP source latched", "source").size() >= announced.size(); }));
  EXPECT_EQ(values_of("RTP source latched", "source"), std::vector<std::string>(announced.size(), "127.0.0.1"));
  EXPECT_EQ(values_of("media session started", "remote"), announced);
}

/// The media lines that the premise is read from.
const std::map<std::string, std::optional<std::string>> media_debug_log{
    {"KELVARON_LOG", "info,kelvaron_media::session=debug"}};

/// The README's request, for the example's trunk.
const Json first_request{{"call_id", "first"}, {"destination", "2000"}, {"objectives", "Ask how the day is going."}};

TEST(Linphone, HearsItsEchoWhenItCallsAndWhenItIsCalled) {
  RUN_IN_OWN_NETWORK();
  give_the_machine_a_lan_address();
  const Daemon daemon({.config = example_configuration(), .environment = media_debug_log});
  Linphone phone;

  phone.record_into("inbound.wav");
  phone.command(fmt::format("call sip:1000@{}", daemon.sip_address()));
  ASSERT_TRUE(phone.prints("connected"));
  EXPECT_TRUE(phone.has_heard("inbound.wav", phone_tone));
  phone.command("terminate");
  EXPECT_EQ(outcome_of_call(daemon, 1), "inbound ANSWERED caller");

  phone.record_into("outbound.wav");
  ASSERT_EQ(daemon.post("/calls", first_request).status, 202);
  EXPECT_TRUE(phone.has_heard("outbound.wav", phone_tone));
  ASSERT_EQ(daemon.del("/calls/first").status, 200);
  EXPECT_EQ(outcome_of_call(daemon, 2), "outbound ANSWERED api");
  EXPECT_EQ(daemon.metric("kelvaron_allowlist_drops_total"), 0);
  // Called, it announces the address that the INVITE came to.
  expect_announced_and_latched(daemon, {"10.9.0.5", "127.0.0.1"});
}

TEST(Baresip, HearsItsEchoWhenItCallsAndWhenItIsCalled) {
  RUN_IN_OWN_NETWORK();
  give_the_machine_a_lan_address();
  const Daemon daemon({.config = example_configuration(), .environment = media_debug_log});
  test::Softphone phone(test::Softphone::AtDefaults{});

  phone.command("dial", fmt::format("sip:1000@{}", daemon.sip_address()));
  phone.expect("CALL_ESTABLISHED");
  EXPECT_TRUE(phone.hears(test::Softphone::hertz));
  phone.command("hangup");
  phone.expect("CALL_CLOSED");
  EXPECT_EQ(outcome_of_call(daemon, 1), "inbound ANSWERED caller");

  phone.forget_heard();
  ASSERT_EQ(daemon.post("/calls", first_request).status, 202);
  phone.expect("CALL_ESTABLISHED");
  EXPECT_TRUE(phone.hears(test::Softphone::hertz));
  ASSERT_EQ(daemon.del("/calls/first").status, 200);
  phone.expect("CALL_CLOSED");
  EXPECT_EQ(outcome_of_call(daemon, 2), "outbound ANSWERED api");
  EXPECT_EQ(daemon.metric("kelvaron_allowlist_drops_total"), 0);
  expect_announced_and_latched(daemon, {"10.9.0.5", "10.9.0.5"});
}

}  // namespace
}  // namespace kelvaron
