#pragma once

#include <functional>
#include <tuple>
#include <variant>

#include "base/random.h"
#include "runtime/clock.h"
#include "runtime/task.h"

// Ways to combine sources. Each takes a temporary source by value, a named one by reference, and a Task as an
// InProgress that ends with the wait.

namespace kelvaron::runtime {

namespace detail {

template <class S>
struct HeldAs {
  using Type = S;
};
template <class T>
struct HeldAs<Task<T>> {
  using Type = InProgress<T>;
};
template <class S>
using Held = HeldAs<S>::Type;

}  // namespace detail

template <Source... Sources>
class [[nodiscard]] Select {
 public:
  using Value = std::variant<SourceValue<Sources>...>;

  template <class... Given>
  explicit Select(bool fair, Given&&... sources) : fair_(fair), sources_(std::forward<Given>(sources)...) {}

  std::optional<Value> poll() { return poll_all(std::index_sequence_for<Sources...>()); }

 private:
  template <size_t... index>
  std::optional<Value> poll_all(std::index_sequence<index...> /*all*/) {
    const size_t start = fair_ ? base::fast_random_below(sizeof...(index)) : 0;
    std::optional<Value> taken;
    std::ignore =
        ((index >= start && poll_one<index>(taken)) || ...) || ((index < start && poll_one<index>(taken)) || ...);
    return taken;
  }

  template <size_t index>
  bool poll_one(std::optional<Value>& taken) {
    auto value = std::get<index>(sources_).poll();
    if (value.has_value()) taken.emplace(std::in_place_index<index>, std::move(*value));
    return taken.has_value();
  }

  bool fair_;
  std::tuple<Sources...> sources_;
};

/// Waits for the first of several sources and takes from exactly that one. The result is a variant whose index is
/// the source's position. Polling starts at a random source, so one that is always ready starves no other.
///
///   auto event = co_await select(frames.recv(), stop.cancelled());
///   if (std::holds_alternative<Cancelled>(event)) co_return;
template <class... S>
auto select(S&&... sources) {
  return Select<detail::Held<S>...>(true, std::forward<S>(sources)...);
}

/// As select, but of several ready sources the first listed wins.
template <class... S>
auto select_in_order(S&&... sources) {
  return Select<detail::Held<S>...>(false, std::forward<S>(sources)...);
}

template <Source S, class Function>
struct [[nodiscard]] Transformed {
  using Value = std::invoke_result_t<Function&, SourceValue<S>>;

  std::optional<Value> poll() {
    auto value = source.poll();
    if (!value.has_value()) return std::nullopt;
    return std::optional<Value>(std::in_place, function(std::move(*value)));
  }

  S source;
  Function function;
};

/// A source that yields `function(value)`.
template <class S, class Function>
auto transform(S&& source, Function function) {
  return Transformed<detail::Held<S>, Function>{detail::Held<S>(std::forward<S>(source)), std::move(function)};
}

/// A source that yields `Tag{}`, to tell apart by name sources whose values have the same type.
template <class Tag, class S>
auto tagged(S&& source) {
  return transform(std::forward<S>(source), [](auto&& /*value*/) { return Tag{}; });
}

template <Source S>
struct [[nodiscard]] Switched {
  std::optional<SourceValue<S>> poll() {
    if (!on) return std::nullopt;
    return source.poll();
  }

  bool on;
  S source;
};

/// A source that is left out of the wait unless `on`.
template <class S>
auto when(bool on, S&& source) {
  return Switched<detail::Held<S>>{on, detail::Held<S>(std::forward<S>(source))};
}

template <Source S>
struct [[nodiscard]] Optional {
  std::optional<SourceValue<S>> poll() {
    if (!source) return std::nullopt;
    return source->poll();
  }

  std::optional<S> source;
};

/// A source of an optional or a pointer, left out of the wait when that is empty:
/// `if_present(media_dead, &Flag::wait)`.
template <class Holder, class Make>
auto if_present(Holder&& holder, Make make) {
  Optional<detail::Held<decltype(std::invoke(make, *holder))>> optional;
  if (holder) optional.source.emplace(std::invoke(make, *holder));
  return optional;
}

/// The value of a source or Task as an optional that is empty when the deadline comes first. What is ready at the
/// deadline is still taken, and an absent deadline never comes.
template <class S>
auto timeout_at(std::optional<Instant> deadline, S&& source) {
  using Value = SourceValue<detail::Held<S>>;
  return transform(select_in_order(std::forward<S>(source), sleep_until(deadline)), [](auto event) {
    return event.index() == 0 ? std::optional<Value>(std::in_place, std::get<0>(std::move(event))) : std::nullopt;
  });
}

template <class S>
auto timeout(Duration limit, S&& source) {
  return timeout_at(deadline_after(limit), std::forward<S>(source));
}

/// Never ready.
inline Deadline forever() {
  return Deadline(std::nullopt);
}

}  // namespace kelvaron::runtime
