#include "httpd/request.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvaron::httpd {
namespace {

std::string form_decode(std::string_view encoded) {
  std::string text(encoded);
  std::ranges::replace(text, '+', ' ');
  return base::to_valid_utf8(base::percent_decode(text));
}

/// "application/json", or a type built on it such as "application/problem+json", with any parameters.
bool is_json_type(std::string_view content_type) {
  const std::string type = base::to_lower(base::trim(content_type.substr(0, content_type.find(';'))));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

}  // namespace

OrRefusal<std::optional<std::string>> Request::query(std::string_view key) const {
  std::optional<std::string> found;
  const auto target = base::split_once(http.target, '?');
  for (const std::string_view pair : base::split(target ? target->second : "", '&')) {
    const auto [name, value] = base::split_once(pair, '=').value_or(std::pair(pair, std::string_view()));
    if (form_decode(name) != key) continue;
    if (found) {
      return fail(text_response(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", key)));
    }
    found = form_decode(value);
  }
  return found;
}

Task<OrRefusal<std::string>> Request::read_body() const {
  auto body = co_await http.read_body(body_limit);
  if (body) co_return std::move(*body);
  co_return fail(text_response(body.error().too_large ? 413 : 400,
                               fmt::format("Failed to buffer the request body: {}", body.error())));
}

OrRefusal<void> Request::require_json_type() const {
  if (is_json_type(net::find_header(http.headers, "Content-Type").value_or(""))) return {};
  return fail(text_response(415, "Expected request with `Content-Type: application/json`"));
}

Refusal Request::json_refusal(const base::JsonError& error) {
  if (error.kind == base::JsonError::Kind::Syntax) {
    return text_response(400, "Failed to parse the request body as JSON: " + error.to_string_with_path());
  }
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + error.to_string_with_path());
}

}  // namespace kelvaron::httpd
