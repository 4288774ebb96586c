#include "ai/engine/server_json.h"

#include "base/utf8.h"

namespace kelvaron::ai {
namespace {

/// Of the parser kept for the next message: far above the services' usual messages of a few kilobytes.
constexpr size_t max_kept_capacity = 256 * 1024;

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

simdjson::error_code parse_into(simdjson::dom::element& root, std::string_view text) {
  return text.empty() ? simdjson::EMPTY : thread_parser().parse(text.data(), text.size()).get(root);
}

}  // namespace

ServerJson ServerJson::parse(std::string_view text) {
  simdjson::dom::element root;
  simdjson::error_code error = parse_into(root, text);
  if (error == simdjson::UTF8_ERROR || error == simdjson::NUMBER_ERROR) {
    // simdjson also refuses integers beyond 64 bits, which a model may well put in a tool's arguments.
    const auto value = base::parse_json(base::to_valid_utf8(text));
    if (value) error = parse_into(root, base::dump_json(*value));
  }
  return error == simdjson::SUCCESS ? ServerJson(root) : ServerJson();
}

void ServerJson::release_scratch() {
  simdjson::dom::parser& parser = thread_parser();
  if (parser.capacity() > max_kept_capacity) parser = simdjson::dom::parser();
}

size_t ServerJson::scratch_capacity() {
  return thread_parser().capacity();
}

ServerJson ServerJson::operator[](std::string_view name) const {
  ServerJson last;
  if (!is_object()) return last;
  for (const auto [key, value] : simdjson::dom::object(*value_)) {
    if (key == name) last.value_ = value;
  }
  return last;
}

size_t ServerJson::count(std::string_view name) const {
  size_t found = 0;
  if (!is_object()) return found;
  for (const auto member : simdjson::dom::object(*value_)) found += member.key == name ? 1 : 0;
  return found;
}

std::vector<ServerJson> ServerJson::elements() const {
  std::vector<ServerJson> found;
  if (!value_ || !value_->is_array()) return found;
  for (const auto element : simdjson::dom::array(*value_)) found.push_back(ServerJson(element));
  return found;
}

std::optional<std::string_view> ServerJson::text() const {
  if (!value_ || !value_->is_string()) return std::nullopt;
  return value_->get_string().value_unsafe();
}

bool ServerJson::is_true() const {
  return value_ && value_->is_bool() && bool(*value_);
}

std::optional<Json> ServerJson::copy() const {
  if (!value_) return std::nullopt;
  auto value = base::parse_json(simdjson::minify(*value_));
  if (!value) return std::nullopt;
  return std::optional<Json>(std::in_place, std::move(*value));
}

}  // namespace kelvaron::ai
