#pragma once

#include <toml++/toml.h>

#include <concepts>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

// Fills typed records from TOML values. Private to this folder.

namespace kelvaron::core {

/// Has `static Result<> read(const toml::node&, T&)`. The general form is defined for each record.
template <class T>
struct TomlReader {
  static Result<> read(const toml::node& node, T& value);
};

/// A key of a table and the member that takes its value. A key that is absent leaves the member as it is.
struct TomlKey {
  template <class T>
  TomlKey(std::string_view key_name, T& member)
      : name(key_name), read([&member](const toml::node& node) { return TomlReader<T>::read(node, member); }) {}

  [[nodiscard]] TomlKey required() const;
  /// No error shows the value.
  [[nodiscard]] TomlKey secret() const;
  /// For a size_t, which the type alone does not tell from a uint64_t: errors call it "usize".
  [[nodiscard]] TomlKey count() const;

  std::string_view name;
  std::function<Result<>(const toml::node&)> read;
  bool is_required = false;
};

/// Reads the listed keys in the order of their names and ignores the others; then looks for the required ones.
Result<> read_record(const toml::node& node, std::string_view record_name, const std::vector<TomlKey>& keys);

/// The index of the name that the value spells. `expected` describes the value in a type error.
Result<size_t> read_variant(const toml::node& node, std::string_view expected,
                            std::initializer_list<std::string_view> names);

[[nodiscard]] base::Error invalid_type(const toml::node& found, std::string_view expected);
[[nodiscard]] base::Error missing_field(std::string_view name);

template <>
Result<> TomlReader<std::string>::read(const toml::node& node, std::string& value);
template <>
Result<> TomlReader<bool>::read(const toml::node& node, bool& value);

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct TomlReader<T> {
  static Result<> read(const toml::node& node, T& value) {
    const std::string expected = fmt::format("u{}", sizeof(T) * 8);
    if (!node.is_integer()) return fail(invalid_type(node, expected));
    const int64_t found = node.as_integer()->get();
    if (!std::in_range<T>(found)) {
      return fail(base::Error(fmt::format("invalid value: integer `{}`, expected {}", found, expected)));
    }
    value = static_cast<T>(found);
    return {};
  }
};

template <class T>
struct TomlReader<std::optional<T>> {
  static Result<> read(const toml::node& node, std::optional<T>& value) {
    return TomlReader<T>::read(node, value.emplace());
  }
};

template <class T>
struct TomlReader<std::vector<T>> {
  static Result<> read(const toml::node& node, std::vector<T>& values) {
    if (!node.is_array()) return fail(invalid_type(node, "a sequence"));
    for (const toml::node& element : *node.as_array()) TRY(TomlReader<T>::read(element, values.emplace_back()));
    return {};
  }
};

template <class T>
struct TomlReader<std::map<std::string, T>> {
  static Result<> read(const toml::node& node, std::map<std::string, T>& values) {
    if (!node.is_table()) return fail(invalid_type(node, "a map"));
    for (const auto& [key, value] : *node.as_table()) TRY(TomlReader<T>::read(value, values[std::string(key.str())]));
    return {};
  }
};

}  // namespace kelvaron::core
