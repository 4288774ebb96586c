#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "net/http_message.h"
#include "runtime/task.h"

namespace kelvaron::net {

/// The text never holds the URL, which may carry a secret.
struct HttpError {
  enum class Kind {
    InvalidRequest,  ///< Not an http or https URL, or a header with a control character.
    Connect,         ///< Name resolution, TCP or TLS failed.
    Timeout,
    Transport,
    BodyTooLarge,
  };

  [[nodiscard]] std::string to_string() const;

  Kind kind;
  std::string detail;
  std::optional<int> status;  ///< Set when the response had begun, so that the failure lies in its body.
};

/// Sends HTTP/1.1 requests from one thread of its own, reusing connections and honouring the usual proxy variables.
/// Copies share that thread, which ends with the last of them.
class HttpClient {
 public:
  enum class Method { Get, Post };

  struct Request {
    Method method = Method::Get;
    std::string url;
    HttpHeaders headers;
    std::string body;
    Duration timeout = 30s;  ///< For the whole exchange, redirects included.
    std::optional<Duration> connect_timeout;
    size_t max_body_bytes = 1 << 20;  ///< Reading stops with BodyTooLarge past this, with the status already set.
    bool discard_body = false;        ///< Only the status is wanted: the body is not kept, but still read to the cap.
    int max_redirects = 10;           ///< With 0 a redirect is the response. A redirected POST stays a POST.
  };

  struct Response {
    [[nodiscard]] bool is_success() const { return status >= 200 && status < 300; }

    int status = 0;
    std::string body;
  };

  HttpClient();

  /// The request is given up when the caller stops waiting.
  Task<Result<Response, HttpError>> send(Request request) const;

 private:
  class Worker;

  static Task<Result<Response, HttpError>> exchange(std::shared_ptr<Worker> worker, Request request);

  std::shared_ptr<Worker> worker_;
};

}  // namespace kelvaron::net
