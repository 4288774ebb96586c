#pragma once

#include <list>

#include "net/address.h"
#include "support/child_process.h"
#include "support/http_exchange.h"
#include "support/port_block.h"

namespace kelvaron::test {

/// The real kelvarond, on loopback, with ports and a data directory of its own. The test fails if it ends unasked, if
/// a sanitizer reports on it, or if it does not shut down cleanly when this goes. Declare it after the fakes that it
/// talks to, so that they outlast it.
///
///   Daemon daemon({.config = peer.trunk_toml() + service.configuration(AiProtocol::Gemini)});
///   EXPECT_EQ(daemon.post("/calls", {{"call_id", "a"}, {"destination", "1234"}}).status, 202);
///   EXPECT_EQ(daemon.wait_for_cdr("a")["disposition"], "ANSWERED");
class Daemon {
 public:
  static constexpr std::string_view api_key = "key-of-the-tests";

  /// How far a start is waited for.
  enum class Until {
    Spawned,  ///< Not at all: for a start that is to fail.
    Ready,    ///< Every check of /ready passes, but for the free space of this machine's disk.
  };

  struct Options {
    /// TOML. Keys before its first table belong to [daemon], and replace those that would be written for it.
    std::string config;
    std::map<std::string, std::optional<std::string>> environment;  ///< An absent value unsets.
    size_t rtp_pairs = 20;
    Until until = Until::Ready;
    std::vector<std::string> launcher;  ///< Put before the command, as in {"prlimit", "--nofile=64"}.
    std::string program;                ///< Another build of the daemon to run, instead of this tree's.
  };

  Daemon() : Daemon(Options{}) {}
  explicit Daemon(Options options);
  ~Daemon();

  /// SIGTERM, and waits for a clean exit.
  void stop();
  /// SIGKILL.
  void kill();
  /// Waits for an end that the test has brought about, and returns the exit status.
  int wait_for_exit();
  /// After an end: runs it again on the same ports and data directory, with `options()` as they are now.
  void start();
  void restart();

  [[nodiscard]] Options& options() { return options_; }
  [[nodiscard]] ChildProcess& process() { return runs_.back(); }
  [[nodiscard]] uint16_t http_port() const { return ports_[0]; }
  [[nodiscard]] net::SocketAddress sip_address() const { return {net::IpAddress::loopback(), ports_[1]}; }
  [[nodiscard]] const PortBlock& rtp_ports() const { return rtp_ports_; }
  [[nodiscard]] std::string url(std::string_view target = "") const;
  [[nodiscard]] std::filesystem::path data_dir() const { return directory_.path() / "data"; }
  /// Runs SQL on its database, as another program could, waiting its turn if the daemon is writing.
  void execute(const std::string& sql) const;
  /// While it is stopped: leaves a call in progress that the database will not let be closed, so that the next start
  /// never completes its reconciliation and the call side stays out of service.
  void freeze_a_call_in_progress() const;

  /// With the API key, from any thread. A null body is left out.
  HttpReply get(std::string target) const { return call("GET", std::move(target), nullptr); }
  HttpReply post(std::string target, const Json& body = {}) const { return call("POST", std::move(target), body); }
  HttpReply put(std::string target, const Json& body) const { return call("PUT", std::move(target), body); }
  HttpReply del(std::string target, const Json& body = {}) const { return call("DELETE", std::move(target), body); }
  /// Just as given: no key or content type is added.
  HttpReply send(const HttpRequest& request) const { return http_exchange(http_port(), request); }

  /// One series of /metrics, with its labels if it has any: `kelvaron_registrations{state="none"}`.
  [[nodiscard]] std::optional<double> metric(std::string_view series) const;

  /// Every whole line of the CDR journal, oldest first. The record itself is a line's member "cdr".
  [[nodiscard]] std::vector<Json> cdr_lines() const;
  /// The record of a call, once it has been written.
  Json wait_for_cdr(std::string_view call_id) const;

  /// Of the latest run. Lines are written in the background: wait for one that is due.
  [[nodiscard]] std::string log() const { return runs_.back().output(); }
  [[nodiscard]] bool wait_for_log(std::string_view text) { return process().wait_for_output(text); }

 private:
  HttpReply call(std::string method, std::string target, const Json& body) const;
  [[nodiscard]] std::string configuration() const;
  [[nodiscard]] bool has_started() const;

  Options options_;
  PortBlock ports_{2};
  PortBlock rtp_ports_;
  TempDir directory_;
  std::list<ChildProcess> runs_;  // Earlier runs are kept, so that a test that fails shows their logs too.
  bool running_ = false;
};

}  // namespace kelvaron::test
