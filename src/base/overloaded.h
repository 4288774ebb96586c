#pragma once

namespace kelvaron::base {

/// One visitor made of several lambdas, for std::visit.
template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};

}  // namespace kelvaron::base
