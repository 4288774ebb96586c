#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"

// Typed JSON records. A record lists its members once, and is read and written from that list:
//
//   struct Tool {
//     std::string name;
//     std::string description;
//     std::optional<Json> parameters;
//     static const base::JsonRecord& json_record();
//   };
//
//   const base::JsonRecord& Tool::json_record() {
//     static const base::JsonRecord record{"Tool", {
//         base::json_member<&Tool::name>("name"),
//         base::json_member<&Tool::description>("description").defaulted(),
//         base::json_member<&Tool::parameters>("parameters").defaulted().also_named("inputSchema"),
//     }};
//     return record;
//   }
//
// Members are matched by exact name in any order; other names are skipped; a member given twice is refused. A member
// left out is refused unless it is a std::optional or defaulted. The record may also be an array of its values in
// order, where only defaulted members may be left off. Any other type joins in by specialising JsonCodec.

namespace kelvaron::base {

/// Has `static JsonResult<> read(JsonReader&, T&)` and `static void write(std::string&, const T&)`.
template <class T>
struct JsonCodec;

/// One member of a record. Made by json_member.
struct JsonMember {
  /// When left out, the member keeps the value that a new record has.
  [[nodiscard]] JsonMember defaulted() const;
  /// When absent, the optional member is not written at all instead of as null.
  [[nodiscard]] JsonMember omitted_when_absent() const;
  /// Another name under which the member is read.
  [[nodiscard]] JsonMember also_named(std::string_view alias) const;

  std::string_view name;
  std::vector<std::string_view> aliases;
  bool is_optional = false;
  bool has_default = false;
  bool omit_absent = false;
  JsonResult<> (*read)(JsonReader& reader, void* record) = nullptr;
  void (*write)(std::string& out, const void* record) = nullptr;
};

struct JsonRecord {
  std::string_view name;
  std::vector<JsonMember> members;

  JsonResult<> read(JsonReader& reader, void* record) const;
  void write(std::string& out, const void* record) const;
};

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class Pointer>
struct MemberPointer;
template <class Owner, class Type>
struct MemberPointer<Type Owner::*> {
  using Record = Owner;
  using Value = Type;
};

}  // namespace detail

template <auto Field>
[[nodiscard]] JsonMember json_member(std::string_view name) {
  using Record = detail::MemberPointer<decltype(Field)>::Record;
  using Value = detail::MemberPointer<decltype(Field)>::Value;
  return {
      .name = name,
      .is_optional = detail::is_optional<Value>,
      .read = [](JsonReader& reader,
                 void* record) { return JsonCodec<Value>::read(reader, static_cast<Record*>(record)->*Field); },
      .write = [](std::string& out,
                  const void* record) { JsonCodec<Value>::write(out, static_cast<const Record*>(record)->*Field); },
  };
}

/// Reads one value, which only white space may follow.
template <class T>
[[nodiscard]] JsonResult<T> read_json(std::string_view text) {
  JsonReader reader(text);
  T value{};
  TRY(JsonCodec<T>::read(reader, value));
  TRY(reader.finish());
  return value;
}

/// Compact text with each record's members in declared order.
template <class T>
[[nodiscard]] std::string write_json(const T& value) {
  std::string out;
  JsonCodec<T>::write(out, value);
  return out;
}

/// The value as a free one, whose members are written in sorted order.
template <class T>
[[nodiscard]] Json to_json_value(const T& value) {
  return Json::parse(write_json(value));
}

template <class T>
  requires requires { T::json_record(); }
struct JsonCodec<T> {
  static JsonResult<> read(JsonReader& reader, T& value) { return T::json_record().read(reader, &value); }
  static void write(std::string& out, const T& value) { T::json_record().write(out, &value); }
};

template <>
struct JsonCodec<std::string> {
  static JsonResult<> read(JsonReader& reader, std::string& value);
  static void write(std::string& out, const std::string& value) { append_json_string(out, value); }
};

template <>
struct JsonCodec<bool> {
  static JsonResult<> read(JsonReader& reader, bool& value);
  static void write(std::string& out, bool value) { out += value ? "true" : "false"; }
};

template <>
struct JsonCodec<Json> {
  static JsonResult<> read(JsonReader& reader, Json& value);
  static void write(std::string& out, const Json& value) { out += dump_json(value); }
};

/// Written as the shortest text that reads back to the same value, and as null when not finite.
template <std::floating_point T>
struct JsonCodec<T> {
  static JsonResult<> read(JsonReader& reader, T& value);
  static void write(std::string& out, T value);
};

template <std::integral T>
struct JsonCodec<T> {
  static JsonResult<> read(JsonReader& reader, T& value) {
    const std::string expected = fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
    TRY_ASSIGN(const JsonReader::Number number, reader.read_number(expected));
    return std::visit(
        [&]<class Found>(Found found) -> JsonResult<> {
          if constexpr (std::is_floating_point_v<Found>) {
            return fail(reader.data_error(fmt::format("invalid type: floating point, expected {}", expected)));
          } else {
            if (!std::in_range<T>(found)) {
              return fail(reader.data_error(fmt::format("invalid value: integer `{}`, expected {}", found, expected)));
            }
            value = static_cast<T>(found);
            return {};
          }
        },
        number);
  }
  static void write(std::string& out, T value) { out += std::to_string(value); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static JsonResult<> read(JsonReader& reader, std::optional<T>& value) {
    TRY_ASSIGN(const bool null, reader.take_null());
    value.reset();
    if (null) return {};
    return JsonCodec<T>::read(reader, value.emplace());
  }
  static void write(std::string& out, const std::optional<T>& value) {
    if (value) {
      JsonCodec<T>::write(out, *value);
    } else {
      out += "null";
    }
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static JsonResult<> read(JsonReader& reader, std::vector<T>& values) {
    TRY(reader.enter_array("a sequence"));
    for (values.clear();;) {
      TRY_ASSIGN(const bool more, reader.next_element());
      if (!more) return {};
      if (auto element = JsonCodec<T>::read(reader, values.emplace_back()); !element) {
        return fail(inside_element(values.size() - 1, std::move(element).error()));
      }
    }
  }
  static void write(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (const T& value : values) {
      if (&value != values.data()) out += ',';
      JsonCodec<T>::write(out, value);
    }
    out += ']';
  }
};

}  // namespace kelvaron::base
