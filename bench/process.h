#pragma once

#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

// What every scenario of the benchmark needs of the processes it measures.

namespace kelvaron::bench {

/// A scenario that cannot go on throws, with what went wrong.
inline void require(bool condition, const std::string& failure) {
  if (!condition) throw std::runtime_error(failure);
}

inline size_t resident_bytes(pid_t process) {
  size_t mapped = 0;
  size_t resident = 0;
  std::ifstream(fmt::format("/proc/{}/statm", process)) >> mapped >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

/// The machine's load average over the last minute, as the kernel gives it: other work shows in every figure.
inline std::string load_average() {
  std::string figure;
  std::ifstream("/proc/loadavg") >> figure;
  return figure;
}

}  // namespace kelvaron::bench
