#include "httpd/response.h"

#include <utility>

namespace kelvaron::httpd {
namespace {

using Kind = store::CallError::Kind;

int status_of(Kind kind) {
  switch (kind) {
    case Kind::Validation:
      return 400;
    case Kind::NotFound:
      return 404;
    case Kind::Duplicate:
    case Kind::Conflict:
      return 409;
    case Kind::UnknownTrunk:
    case Kind::Inactive:
      return 422;
    case Kind::Storage:
      return 500;
    case Kind::TooManyConcurrent:
    case Kind::DbBusy:
    case Kind::ShuttingDown:
    case Kind::NotReady:
      return 503;
  }
  std::unreachable();
}

}  // namespace

const base::JsonRecord& ApiErrorBody::json_record() {
  static const base::JsonRecord record{"ApiErrorBody", {base::json_member<&ApiErrorBody::error>("error")}};
  return record;
}

Response text_response(int status, std::string body, std::string_view content_type) {
  return {.status = status, .headers = {{"Content-Type", std::string(content_type)}}, .body = std::move(body)};
}

Response error_response(int status, std::string_view error) {
  return json_response(status, ApiErrorBody{std::string(error)});
}

Response api_error_response(const store::CallError& error) {
  return error_response(status_of(error.kind()),
                        error.kind() == Kind::Storage ? "internal storage error" : error.to_string());
}

}  // namespace kelvaron::httpd
