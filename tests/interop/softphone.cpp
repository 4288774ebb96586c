#include "interop/softphone.h"

#include "base/file.h"
#include "base/json.h"
#include "support/runtime_test.h"
#include "support/tone.h"

namespace kelvaron::test {
namespace {

constexpr uint16_t control_port = 4444;

// Its tone generator knows only 48 kHz stereo. "room" is a loudspeaker that Softphone::echo puts the microphone to.
constexpr std::string_view settings = R"(
{interface}
ctrl_tcp_listen 127.0.0.1:{control_port}
audio_source ausine,{hertz}
ausrc_srate 48000
ausrc_channels 2
audio_player aubridge,room
auplay_srate 48000
auplay_channels 2
module_path /usr/lib/baresip/modules
module g711.so
module ausine.so
module aubridge.so
module sndfile.so
module_app account.so
module_app menu.so
module_app ctrl_tcp.so
)";

/// `ip` absent: it listens where the example's trunk leads, and chooses the address that it announces.
ChildProcess::Options set_up(const TempDir& directory, const std::optional<net::IpAddress>& ip,
                             const std::optional<net::SocketAddress>& registrar) {
  using namespace fmt::literals;
  const net::SocketAddress address = ip ? net::SocketAddress{*ip, Softphone::sip_port}
                                        : net::SocketAddress{net::IpAddress::loopback(), Softphone::example_port};
  const std::string interface =
      ip ? fmt::format("net_interface {}\nsip_listen {}", *ip, address) : fmt::format("sip_listen {}", address);
  directory.write("config", fmt::format(settings, "interface"_a = interface, "control_port"_a = control_port,
                                        "hertz"_a = Softphone::hertz));
  // Without a registrar, the account line that the README gives, with the address it listens on, and auto-answer.
  directory.write("accounts",
                  registrar ? fmt::format("<sip:2000@{}>;auth_pass=phone;answermode=auto;regint=600\n", *registrar)
                            : fmt::format("<sip:2000@{}>;regint=0;answermode=auto\n", address));
  return {.command = {"baresip", ip && ip->is_v6() ? "-6" : "-4", "-f", "."}, .directory = directory.path()};
}

}  // namespace

Softphone::Softphone(const net::IpAddress& ip, std::optional<net::SocketAddress> registrar)
    : process_(set_up(directory_, ip, registrar)) {
  if (!process_.wait_for_output(registrar ? "[1 binding]" : "baresip is ready") || !control_.emplace(control_port)) {
    throw std::runtime_error("baresip did not start");
  }
}

Softphone::Softphone(AtDefaults) : process_(set_up(directory_, std::nullopt, std::nullopt)) {
  if (!process_.wait_for_output("baresip is ready") || !control_.emplace(control_port)) {
    throw std::runtime_error("baresip did not start");
  }
}

void Softphone::forget_heard() const {
  for (const auto& file : std::filesystem::directory_iterator(directory_.path())) {
    if (file.path().string().ends_with("-dec.wav")) std::filesystem::remove(file.path());
  }
}

void Softphone::command(std::string_view name, std::string_view parameters) {
  const std::string request = base::dump_json({{"command", name}, {"params", parameters}});
  control_->send(fmt::format("{}:{},", request.size(), request));
  const std::string reply = control_->read_until(R"("response":true)");
  if (!reply.contains(R"("ok":true)")) throw std::runtime_error(fmt::format("baresip's {} failed: {}", name, reply));
  unread_events_ += reply;
}

void Softphone::expect(std::string_view event) {
  if (!unread_events_.contains(event)) unread_events_ += control_->read_until(event);
  const size_t found = unread_events_.find(event);
  if (found == std::string::npos) throw std::runtime_error(fmt::format("baresip reported no {}", event));
  unread_events_.erase(0, found + event.size());
}

bool Softphone::hears(double tone) const {
  constexpr size_t enough_frames = 10;
  return eventually([&] {
    return std::ranges::any_of(std::filesystem::directory_iterator(directory_.path()), [&](const auto& file) {
      return file.path().string().ends_with("-dec.wav") &&
             frames_with_tone(wav_samples(base::read_file(file.path()).value()), tone) >= enough_frames;
    });
  });
}

}  // namespace kelvaron::test
