#pragma once

#include <string>
#include <string_view>

#include "base/json_record.h"
#include "net/http_server.h"
#include "store/call_error.h"

namespace kelvaron::httpd {

using Response = net::ServerResponse;

[[nodiscard]] Response text_response(int status, std::string body,
                                     std::string_view content_type = "text/plain; charset=utf-8");

/// A record is written in the order of its members, a free value in the order of their names.
template <class T>
[[nodiscard]] Response json_response(int status, const T& body) {
  return text_response(status, base::write_json(body), "application/json");
}

/// The API's error body.
struct ApiErrorBody {
  std::string error;

  static const base::JsonRecord& json_record();
};

[[nodiscard]] Response error_response(int status, std::string_view error);

/// The text of a storage error may tell of the database or the file system, so it is never sent.
[[nodiscard]] Response api_error_response(const store::CallError& error);

/// An answer that ends a request early. A CallError turns into one, so a handler can CO_TRY the controller.
struct Refusal {
  Refusal(Response answer) : response(std::move(answer)) {}
  Refusal(const store::CallError& error) : response(api_error_response(error)) {}

  Response response;
};

template <class T = Response>
using OrRefusal = Result<T, Refusal>;

[[nodiscard]] inline std::unexpected<Refusal> refuse(int status, std::string_view error) {
  return fail(Refusal(error_response(status, error)));
}

}  // namespace kelvaron::httpd
