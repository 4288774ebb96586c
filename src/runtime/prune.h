#pragma once

#include <vector>

namespace kelvaron::runtime {

/// Appends to a list whose entries die without telling it. The dead ones are swept out when the list would have to
/// grow, which keeps its size in proportion to the live ones at a constant cost per entry.
template <class T, class IsDead>
void append_pruning(std::vector<T>& list, T entry, IsDead is_dead) {
  if (list.size() == list.capacity()) {
    std::erase_if(list, is_dead);
    list.reserve(2 * list.size());
  }
  list.push_back(std::move(entry));
}

}  // namespace kelvaron::runtime
