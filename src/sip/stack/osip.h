#pragma once

#include <osipparser2/osip_list.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// oSIP's structures, made safe to read: any field may be null. They are copied into our own values at once, and only
// the files that do so include this one.

namespace kelvaron::sip::osip {

template <auto release>
struct Release {
  void operator()(auto* object) const { release(object); }
};

template <class T, auto release>
using Owned = std::unique_ptr<T, Release<release>>;

/// oSIP traces to standard output unless told otherwise.
void silence();

/// Null when the text does not parse.
template <auto init, auto read, class Pointer>
[[nodiscard]] Pointer parse(const std::string& source) {
  silence();
  typename Pointer::pointer created = nullptr;
  if (init(&created) != 0) return nullptr;
  Pointer object(created);
  if (read(created, source.c_str()) != 0) return nullptr;
  return object;
}

[[nodiscard]] inline std::string_view text(const char* field) {
  return field != nullptr ? field : "";
}

template <class T>
[[nodiscard]] std::vector<const T*> items(const osip_list_t& list) {
  std::vector<const T*> all;
  for (const auto* node = list.node; node != nullptr && std::ssize(all) < list.nb_elt; node = node->next) {
    if (node->element != nullptr) all.push_back(static_cast<const T*>(node->element));
  }
  return all;
}

/// The value of a URI's or a header's parameter; empty for one without a value.
[[nodiscard]] std::optional<std::string_view> parameter(const osip_list_t& parameters, std::string_view name);

/// oSIP's time grows with the square of the parameters, so a field must pass this before it is parsed.
[[nodiscard]] bool is_modest(std::string_view field);

}  // namespace kelvaron::sip::osip
