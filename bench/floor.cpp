// What the traffic of N calls costs when nothing is done with it: one epoll loop per core, as in the daemon, with one
// system call for each packet or message, and no decoding, parsing, masking or allocation.
//
//   bench_floor <calls> <first RTP port> <first port of the phones> <port of the AI service> <seconds to live>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <span>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/time.h"
#include "traffic.h"

namespace kelvaron::bench {
namespace {

constexpr size_t slots = packet_period / tick_grid;

template <class Number>
Number checked(Number result) {
  if (result < 0) throw std::runtime_error(base::os_error_text());
  return result;
}

sockaddr_in loopback(size_t port) {
  return {.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {htonl(INADDR_LOOPBACK)}};
}

/// A WebSocket text frame of 126 bytes or more, under a mask of zeros.
std::string frame_of(const std::string& text) {
  return std::string{'\x81', '\xfe', static_cast<char>(text.size() >> 8), static_cast<char>(text.size()), 0, 0, 0, 0} +
         text;
}

struct Call {
  Call(size_t rtp_port, size_t phone_port, size_t service_port) : phone(loopback(phone_port)) {
    const sockaddr_in local = loopback(rtp_port);
    const sockaddr_in remote = loopback(service_port);
    const int on = 1;
    checked(bind(rtp.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local));
    checked(connect(service.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote));
    checked(setsockopt(service.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
    base::write_all(service.get(), "GET /gemini HTTP/1.1\r\nSec-WebSocket-Key: floor\r\n\r\n" +
                                       frame_of(R"({"setup":{}})" + std::string(126, ' ')))
        .value();
  }

  base::FileDescriptor rtp{checked(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0))};
  base::FileDescriptor service{checked(socket(AF_INET, SOCK_STREAM, 0))};
  sockaddr_in phone;
};

class Loop {
 public:
  void add(Call call) {
    watch(call.rtp.get(), calls_.size(), Event::Rtp);
    watch(call.service.get(), calls_.size(), Event::Service);
    calls_.push_back(std::move(call));
  }

  void run(Duration life) {
    auto tick = static_cast<uint64_t>(Clock::now().time_since_epoch() / tick_grid);
    const itimerspec grid{to_timespec(tick_grid), to_timespec(tick_grid * (tick + 1))};
    checked(timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &grid, nullptr));
    watch(timer_.get(), 0, Event::Timer);
    std::array<epoll_event, 128> events{};
    for (const uint64_t last = tick + life / tick_grid; tick < last;) {
      const int count = std::max(0, epoll_wait(epoll_.get(), events.data(), events.size(), -1));
      for (const epoll_event& event : std::span(events).first(count)) {
        const size_t index = event.data.u64 >> 8;
        switch (static_cast<Event>(event.data.u64 & 0xff)) {
          case Event::Rtp:
            forward(calls_[index]);
            break;
          case Event::Service:
            if (recv(calls_[index].service.get(), buffer_.data(), buffer_.size(), 0) <= 0) return;
            break;
          case Event::Timer:
            for (uint64_t due = expirations(); due > 0; --due) send_packets(++tick);
            break;
        }
      }
    }
  }

 private:
  enum class Event : uint8_t { Rtp, Service, Timer };

  void watch(int descriptor, size_t index, Event kind) const {
    epoll_event event{.events = EPOLLIN, .data = {.u64 = index << 8 | std::to_underlying(kind)}};
    checked(epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, descriptor, &event));
  }

  [[nodiscard]] uint64_t expirations() const {
    uint64_t count = 0;
    checked(read(timer_.get(), &count, sizeof count));
    return count;
  }

  void forward(const Call& call) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (recvfrom(call.rtp.get(), buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &length) > 0) {
      send(call.service.get(), audio_.data(), audio_.size(), MSG_NOSIGNAL);
    }
  }

  void send_packets(uint64_t tick) {
    const Packet packet = rtp_packet(tick / slots, silent_code);
    for (size_t i = tick % slots; i < calls_.size(); i += slots) {
      sendto(calls_[i].rtp.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&calls_[i].phone),
             sizeof(sockaddr_in));
    }
  }

  base::FileDescriptor epoll_{checked(epoll_create1(0))};
  base::FileDescriptor timer_{checked(timerfd_create(CLOCK_MONOTONIC, 0))};
  std::vector<Call> calls_;
  std::array<char, 16384> buffer_{};
  /// As long as the daemon's message for 20 ms at 16 kHz.
  std::string audio_ = frame_of(R"({"realtime_input":{"audio":{"data":")" + std::string(856, 'A') +
                                R"(","mime_type":"audio/pcm;rate=16000"}}})");
};

void run(std::span<char*> arguments) {
  if (arguments.size() != 6) throw std::runtime_error("five arguments are needed");
  const auto number = [&](size_t index) { return std::stoul(arguments[index]); };
  cpu_set_t cores;
  checked(sched_getaffinity(0, sizeof cores, &cores));
  std::vector<Loop> loops(CPU_COUNT(&cores));
  for (size_t i = 0; i < number(1); ++i) loops[i % loops.size()].add(Call(number(2) + i, number(3) + i, number(4)));
  std::vector<std::jthread> threads;
  threads.reserve(loops.size());
  for (Loop& loop : loops) threads.emplace_back(&Loop::run, &loop, std::chrono::seconds(number(5)));
}

}  // namespace
}  // namespace kelvaron::bench

int main(int argc, char** argv) try {
  kelvaron::bench::run({argv, static_cast<size_t>(argc)});
} catch (const std::exception& exception) {
  std::fprintf(stderr, "bench_floor: %s\n", exception.what());
  return EXIT_FAILURE;
}
