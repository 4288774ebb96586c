#pragma once

#include "net/address.h"
#include "support/child_process.h"
#include "support/tcp_client.h"

namespace kelvaron::test {

/// baresip as the telephone of number 2000. It answers at once, and hums a tone for as long as it is in a call. Its
/// ports are fixed, so the test must have its own network.
class Softphone {
 public:
  static constexpr uint16_t sip_port = 5080;
  static constexpr double hertz = 1000;

  /// With a `registrar` it registers there, with the password "phone", and sends its calls through it.
  explicit Softphone(const net::IpAddress& ip, std::optional<net::SocketAddress> registrar = std::nullopt);

  /// As it is installed, but for IPv4 and the address of the example configuration's trunk, 127.0.0.1 and this port,
  /// where it listens for SIP. The address that it announces it chooses itself.
  static constexpr uint16_t example_port = 5062;
  struct AtDefaults {};
  explicit Softphone(AtDefaults);

  /// One of baresip's commands: "dial", "hold", "resume", "hangup". It is under way when this returns.
  void command(std::string_view name, std::string_view parameters = "");

  /// Waits for the next of baresip's events of that type, such as "CALL_CLOSED", and passes over those before it.
  void expect(std::string_view event);

  /// Waits until the calls so far have brought it that tone. baresip stops keeping what it hears at a hold.
  [[nodiscard]] bool hears(double tone) const;
  /// Between calls: what the next one brings is heard afresh.
  void forget_heard() const;

  /// From now on it sends back what it hears, in place of its own tone.
  void echo() { command("ausrc", "aubridge,room"); }

 private:
  TempDir directory_;
  ChildProcess process_;
  std::optional<TcpClient> control_;
  std::string unread_events_;
};

}  // namespace kelvaron::test
