#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/response.h"

namespace kelvaron::httpd {

/// A request that has matched a route. Its readers refuse in plain text, not with the API's error body.
struct Request {
  /// The decoded value of a key of the query. A key that is given twice is refused.
  [[nodiscard]] OrRefusal<std::optional<std::string>> query(std::string_view key) const;

  /// The whole body, whatever its type. Once.
  Task<OrRefusal<std::string>> read_body() const;

  /// The body as a record. It must be declared as JSON.
  template <class T>
  Task<OrRefusal<T>> read_json() const {
    CO_TRY(require_json_type());
    CO_TRY_ASSIGN(const std::string body, co_await read_body());
    auto record = base::read_json<T>(body);
    if (!record) co_return fail(json_refusal(record.error()));
    co_return std::move(*record);
  }

  net::ServerRequest http;
  std::vector<std::string> parameters;  ///< Of the path, in its order: decoded, and valid UTF-8.
  size_t body_limit = 0;

 private:
  [[nodiscard]] OrRefusal<void> require_json_type() const;
  static Refusal json_refusal(const base::JsonError& error);
};

}  // namespace kelvaron::httpd
