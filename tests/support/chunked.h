#pragma once

#include <algorithm>
#include <span>
#include <vector>

namespace kelvaron::test {

/// Runs a streaming conversion over a signal cut into chunks of the given lengths in turn, as audio comes from the
/// network, and joins what it gives.
template <class State, std::vector<int16_t> (*convert)(State&, std::span<const int16_t>)>
std::vector<int16_t> in_chunks(std::span<const int16_t> signal, std::span<const size_t> chunks) {
  State state;
  std::vector<int16_t> output;
  for (size_t at = 0, next = 0; at < signal.size(); ++next) {
    const size_t length = std::min(chunks[next % chunks.size()], signal.size() - at);
    const std::vector<int16_t> part = convert(state, signal.subspan(at, length));
    output.insert(output.end(), part.begin(), part.end());
    at += length;
  }
  return output;
}

}  // namespace kelvaron::test
