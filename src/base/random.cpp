#include "base/random.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "base/encoding.h"

namespace kelvaron::base {

void fill_random(std::span<uint8_t> bytes) {
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
}

std::string random_hex(size_t bytes) {
  std::vector<uint8_t> random(bytes);
  fill_random(random);
  return hex_encode(random);
}

uint32_t fast_random_below(uint32_t bound) {
  thread_local auto state = random_integer<uint64_t>();
  state = state * 6364136223846793005U + 1442695040888963407U;
  return static_cast<uint32_t>(((state >> 32) * bound) >> 32);
}

}  // namespace kelvaron::base
