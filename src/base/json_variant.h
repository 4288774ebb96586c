#pragma once

#include <array>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/json_record.h"

namespace kelvaron::base {

template <class T>
concept JsonTagged = requires {
  { T::json_tag } -> std::convertible_to<std::string_view>;
};

/// A variant whose alternatives each have a `json_tag` is an object of one member, {"Tag": record}. An alternative
/// without members is the bare string "Tag", and is also read from {"Tag": null}.
template <JsonTagged... Alternatives>
struct JsonCodec<std::variant<Alternatives...>> {
  using Variant = std::variant<Alternatives...>;

  static JsonResult<> read(JsonReader& reader, Variant& value) {
    TRY_ASSIGN(const auto token, reader.peek());
    if (token == JsonReader::Token::String) return read_bare(reader, value);
    if (token != JsonReader::Token::Object) return fail(reader.syntax_error("expected value"));
    TRY(reader.enter_object("a variant"));
    TRY_ASSIGN(const auto tag, reader.next_member());
    if (!tag) return fail(reader.syntax_error("expected variant identifier"));
    TRY(choose(reader, *tag, value));
    TRY(std::visit([&](auto& alternative) { return read_content(reader, alternative); }, value));
    TRY_ASSIGN(const auto second, reader.next_member());
    if (second) return fail(reader.syntax_error("expected `}`"));
    return {};
  }

  static void write(std::string& out, const Variant& value) {
    std::visit(
        [&]<class T>(const T& alternative) {
          if constexpr (std::is_empty_v<T>) {
            append_json_string(out, T::json_tag);
          } else {
            out += '{';
            append_json_string(out, T::json_tag);
            out += ':';
            JsonCodec<T>::write(out, alternative);
            out += '}';
          }
        },
        value);
  }

 private:
  static JsonResult<> choose(JsonReader& reader, std::string_view tag, Variant& value) {
    if (((tag == Alternatives::json_tag && (value.template emplace<Alternatives>(), true)) || ...)) return {};
    const std::array tags{Alternatives::json_tag...};
    return fail(
        reader.data_error(fmt::format("unknown variant `{}`, expected one of `{}`", tag, fmt::join(tags, "`, `"))));
  }

  static JsonResult<> read_bare(JsonReader& reader, Variant& value) {
    TRY_ASSIGN(const std::string tag, reader.read_string());
    TRY(choose(reader, tag, value));
    if (std::array{std::is_empty_v<Alternatives>...}[value.index()]) return {};
    return fail(reader.data_error("invalid type: unit variant, expected struct variant"));
  }

  template <class T>
  static JsonResult<> read_content(JsonReader& reader, T& alternative) {
    if constexpr (std::is_empty_v<T>) {
      TRY_ASSIGN(const bool null, reader.take_null());
      if (!null) return fail(reader.type_error("unit"));
      return {};
    } else {
      return JsonCodec<T>::read(reader, alternative);
    }
  }
};

}  // namespace kelvaron::base
