#include "support/port_block.h"

#include <sys/un.h>

#include <fstream>

#include "net/address.h"

namespace kelvaron::test {
namespace {

constexpr size_t lowest_port = 10000;
constexpr size_t ports_per_claim = 50;

/// A name in the abstract socket namespace is a lock that holds across processes and ends with its holder.
base::FileDescriptor lock_ports_from(size_t port) {
  base::FileDescriptor lock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un name{.sun_family = AF_UNIX};
  fmt::format_to(name.sun_path + 1, "kelvaron-test-ports-{}", port);
  if (bind(lock.get(), reinterpret_cast<sockaddr*>(&name), sizeof name) != 0) return {};
  return lock;
}

bool can_bind(int type, uint16_t port) {
  const base::FileDescriptor probe(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const int reuse = type == SOCK_STREAM ? 1 : 0;  // An earlier test's connections may still be in TIME_WAIT.
  setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_storage address{};
  const socklen_t length = net::SocketAddress{net::IpAddress::loopback(), port}.to_native(address);
  return bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
}

}  // namespace

PortBlock::PortBlock(size_t count) : count_(count) {
  size_t ephemeral_first = 32768;
  size_t ephemeral_last = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_first >> ephemeral_last;
  for (first_ = lowest_port; first_ + count <= 65536; first_ += ports_per_claim) {
    if ((first_ + count <= ephemeral_first || first_ > ephemeral_last) && claim()) return;
  }
  throw std::runtime_error(fmt::format("no {} consecutive ports are free", count));
}

std::string PortBlock::range() const {
  return fmt::format("{}-{}", first_, first_ + count_ - 1);
}

bool PortBlock::claim() {
  claims_.clear();
  for (size_t i = 0; i < count_; ++i) {
    if (i % ports_per_claim == 0 && !claims_.emplace_back(lock_ports_from(first_ + i))) return false;
    if (!can_bind(SOCK_DGRAM, (*this)[i]) || !can_bind(SOCK_STREAM, (*this)[i])) return false;
  }
  return true;
}

}  // namespace kelvaron::test
