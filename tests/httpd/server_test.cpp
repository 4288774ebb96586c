#include "httpd/server.h"

#include <sys/resource.h>

#include "core/call_stats.h"
#include "sip/started_engine.h"
#include "support/port_block.h"
#include "support/runtime_test.h"
#include "support/tcp_client.h"

namespace kelvaron::httpd {
namespace {

/// Sets the soft limit of descriptors for as long as it lives, from which the server takes its limits.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("cannot lower the descriptor limit");
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

class HttpServer : public test::RuntimeTest {};

// Under a limit of 256 descriptors the server keeps 64 connections, and one address a quarter of them, 16: its
// seventeenth is closed at once, while another address is still let in.
TEST_F(HttpServer, OneAddressKeepsAQuarterOfTheConnections) {
  freeze_clock();  // No connection is closed for its idleness.
  const DescriptorLimit limit(256);
  const test::PortBlock port(1);
  const sip::SipEngineConfig config{.bind_ip = net::IpAddress::loopback(), .rtp_port_range = {port[0], port[0]}};
  const sip::SipEngine engine = finish(runtime::spawn_on(loop(1), sip::SipEngine::start(config))).value().engine;
  const runtime::CancellationToken shutdown;
  const auto server = start(serve("127.0.0.1", port[0], {.controller = nullptr, .sip = engine, .auth = {}}, shutdown));

  const core::Statistic& refused = core::CallStats::global().http_connections_refused;
  const uint64_t refused_before = refused.get();
  const auto connect = [&](std::string_view from) {
    return std::make_unique<test::TcpClient>(port[0], net::IpAddress::parse(from).value());
  };
  ASSERT_TRUE(test::eventually([&] { return static_cast<bool>(*connect("127.0.0.3")); }));
  std::vector<std::unique_ptr<test::TcpClient>> greedy;
  for (int i = 0; i < 16; ++i) greedy.push_back(connect("127.0.0.2"));
  const auto one_too_many = connect("127.0.0.2");
  // Connections are taken in turn, so once another address is served those before it have been dealt with.
  const auto other = connect("127.0.0.4");
  other->send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(other->read_to_end(), testing::StartsWith("HTTP/1.1 200"));
  ASSERT_EQ(refused.get(), refused_before + 1) << "the seventeenth alone is refused";
  EXPECT_EQ(one_too_many->read_to_end(), "") << "closed unserved";

  shutdown.cancel();
  EXPECT_TRUE(finish(server));
  run(engine.shutdown(1s));
}

}  // namespace
}  // namespace kelvaron::httpd
