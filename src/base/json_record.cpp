#include "base/json_record.h"

#include <algorithm>
#include <cmath>

namespace kelvaron::base {
namespace {

JsonResult<> read_object_form(const JsonRecord& form, JsonReader& reader, void* record) {
  TRY(reader.enter_object(fmt::format("struct {}", form.name)));
  std::vector<bool> seen(form.members.size());
  for (;;) {
    TRY_ASSIGN(const auto name, reader.next_member());
    if (!name) break;
    const auto member = std::ranges::find_if(form.members, [&](const JsonMember& candidate) {
      return candidate.name == *name || std::ranges::count(candidate.aliases, *name) > 0;
    });
    const bool declared = member != form.members.end();
    if (declared) {
      const size_t index = member - form.members.begin();
      if (seen[index]) return fail(reader.data_error(fmt::format("duplicate field `{}`", member->name)));
      seen[index] = true;
    }
    if (auto value = declared ? member->read(reader, record) : reader.skip_value(); !value) {
      return fail(inside_member(*name, std::move(value).error()));
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    const JsonMember& member = form.members[i];
    if (!seen[i] && !member.is_optional && !member.has_default) {
      return fail(reader.data_error(fmt::format("missing field `{}`", member.name)));
    }
  }
  return {};
}

JsonResult<> read_array_form(const JsonRecord& form, JsonReader& reader, void* record) {
  TRY(reader.enter_array(form.name));
  size_t count = 0;
  for (;; ++count) {
    TRY_ASSIGN(const bool more, reader.next_element());
    if (!more) break;
    if (count == form.members.size()) return fail(reader.syntax_error("trailing characters"));
    if (auto value = form.members[count].read(reader, record); !value) {
      return fail(inside_element(count, std::move(value).error()));
    }
  }
  const size_t size = form.members.size();
  if (std::ranges::all_of(std::span(form.members).subspan(count), &JsonMember::has_default)) return {};
  return fail(reader.data_error(fmt::format("invalid length {}, expected struct {} with {} element{}", count, form.name,
                                            size, size == 1 ? "" : "s")));
}

}  // namespace

JsonMember JsonMember::defaulted() const {
  JsonMember member = *this;
  member.has_default = true;
  return member;
}

JsonMember JsonMember::omitted_when_absent() const {
  JsonMember member = *this;
  member.omit_absent = true;
  return member;
}

JsonMember JsonMember::also_named(std::string_view alias) const {
  JsonMember member = *this;
  member.aliases.push_back(alias);
  return member;
}

JsonResult<> JsonRecord::read(JsonReader& reader, void* record) const {
  TRY_ASSIGN(const auto token, reader.peek());
  return token == JsonReader::Token::Array ? read_array_form(*this, reader, record)
                                           : read_object_form(*this, reader, record);
}

void JsonRecord::write(std::string& out, const void* record) const {
  out += '{';
  const size_t first = out.size();
  for (const JsonMember& member : members) {
    const size_t start = out.size();
    if (start != first) out += ',';
    append_json_string(out, member.name);
    out += ':';
    const size_t value_start = out.size();
    member.write(out, record);
    if (member.omit_absent && std::string_view(out).substr(value_start) == "null") out.resize(start);
  }
  out += '}';
}

JsonResult<> JsonCodec<std::string>::read(JsonReader& reader, std::string& value) {
  TRY_ASSIGN(value, reader.read_string());
  return {};
}

JsonResult<> JsonCodec<bool>::read(JsonReader& reader, bool& value) {
  TRY_ASSIGN(value, reader.read_boolean());
  return {};
}

JsonResult<> JsonCodec<Json>::read(JsonReader& reader, Json& value) {
  TRY_ASSIGN(value, reader.read_value());
  return {};
}

template <std::floating_point T>
JsonResult<> JsonCodec<T>::read(JsonReader& reader, T& value) {
  TRY_ASSIGN(const JsonReader::Number number, reader.read_number(sizeof(T) == 4 ? "f32" : "f64"));
  value = std::visit([](auto found) { return static_cast<T>(found); }, number);
  return {};
}

template <std::floating_point T>
void JsonCodec<T>::write(std::string& out, T value) {
  const std::string text = std::isfinite(value) ? fmt::format("{}", value) : "null";
  out += text;
  if (text.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
}

template struct JsonCodec<float>;
template struct JsonCodec<double>;

}  // namespace kelvaron::base
