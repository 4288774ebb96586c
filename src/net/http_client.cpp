#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <thread>

#include "base/scope_guard.h"
#include "base/thread.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"

namespace kelvaron::net {
namespace {

using Outcome = Result<HttpClient::Response, HttpError>;

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError::Kind::BodyTooLarge;
    default:
      return HttpError::Kind::Transport;
  }
}

bool is_sendable(const HttpClient::Request& request) {
  const auto is_clean = [](const HttpHeader& header) {
    return !base::has_control_character(header.name + header.value);
  };
  return (base::starts_with_ignore_case(request.url, "http://") ||
          base::starts_with_ignore_case(request.url, "https://")) &&
         !base::has_control_character(request.url) && std::ranges::all_of(request.headers, is_clean);
}

/// One request with its curl handle. Only the worker's thread touches it, but for `status`.
class Transfer {
 public:
  Transfer(HttpClient::Request request, runtime::OneshotSender<Outcome> reply, std::shared_ptr<std::atomic<int>> status)
      : request_(std::move(request)), reply_(std::move(reply)), status_(std::move(status)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }

  void start(CURLM* multi) {
    easy_ = curl_easy_init();
    configure();
    if (curl_multi_add_handle(multi, easy_) == CURLM_OK) {
      multi_ = multi;
    } else {
      finish(CURLE_FAILED_INIT);
    }
  }

  void finish(CURLcode code) {
    if (code == CURLE_OK) {
      reply_.send(HttpClient::Response{status(), std::move(body_)});
    } else {
      reply_.send(fail(HttpError{kind_of(code), curl_easy_strerror(code)}));
    }
  }

  /// Answered, or abandoned by the caller.
  [[nodiscard]] bool is_over() const { return reply_.is_closed(); }

 private:
  void configure() {
    headers_ = curl_slist_append(headers_, "Expect:");
    for (const HttpHeader& header : request_.headers) {
      headers_ = curl_slist_append(headers_, (header.name + ": " + header.value).c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, long{request_.max_redirects > 0});
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, long{request_.max_redirects});
    curl_easy_setopt(easy_, CURLOPT_POSTREDIR, long{CURL_REDIR_POST_ALL});
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Otherwise giving up on a look-up that hangs would wait for it, and stall every other request.
    curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    // A body announced as larger than the cap is refused before any of it is read.
    curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<size_t>(request_.max_body_bytes, INT64_MAX)));
    if (request_.connect_timeout) {
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(base::whole_millis(*request_.connect_timeout)));
    }
    if (request_.method == HttpClient::Method::Post) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
    }
  }

  [[nodiscard]] int status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }

  static size_t on_header(char* /*data*/, size_t /*one*/, size_t size, void* context) {
    const auto* self = static_cast<Transfer*>(context);
    const int status = self->status();
    const bool interim = status < 200 || (status / 100 == 3 && self->request_.max_redirects > 0);
    *self->status_ = interim ? 0 : status;
    return size;
  }

  static size_t on_body(char* data, size_t /*one*/, size_t size, void* context) {
    auto* self = static_cast<Transfer*>(context);
    if (size > self->request_.max_body_bytes - self->body_bytes_) return 0;
    self->body_bytes_ += size;
    if (!self->request_.discard_body) self->body_.append(data, size);
    return size;
  }

  HttpClient::Request request_;
  runtime::OneshotSender<Outcome> reply_;
  std::shared_ptr<std::atomic<int>> status_;
  std::string body_;
  size_t body_bytes_ = 0;  // Read so far, kept or not.
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
};

CURLM* new_multi() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* const multi = initialised == CURLE_OK ? curl_multi_init() : nullptr;
  if (multi == nullptr) throw std::runtime_error("libcurl could not be initialised");
  return multi;
}

}  // namespace

class HttpClient::Worker {
 public:
  Worker() {
    auto [sender, receiver] = runtime::unbounded_channel<std::unique_ptr<Transfer>>();
    submissions_ = std::move(sender);
    thread_ = std::thread(&Worker::run, this, std::move(receiver));
  }

  ~Worker() {
    submissions_.reset();
    wake();
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    submissions_.try_send(std::move(transfer));
    wake();
  }

  void wake() { curl_multi_wakeup(multi_); }

 private:
  void run(runtime::Receiver<std::unique_ptr<Transfer>> submissions) {
    base::name_this_thread("kelvaron-http");
    std::vector<std::unique_ptr<Transfer>> transfers;
    while (!submissions.is_closed()) {
      while (auto transfer = submissions.try_recv()) transfers.emplace_back(std::move(*transfer))->start(multi_);
      int count = 0;
      curl_multi_perform(multi_, &count);
      while (const CURLMsg* message = curl_multi_info_read(multi_, &count)) {
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        transfer->finish(message->data.result);
      }
      std::erase_if(transfers, std::mem_fn(&Transfer::is_over));
      curl_multi_poll(multi_, nullptr, 0, 60'000, nullptr);
    }
  }

  CURLM* const multi_ = new_multi();
  runtime::Sender<std::unique_ptr<Transfer>> submissions_;
  std::thread thread_;
};

std::string HttpError::to_string() const {
  switch (kind) {
    case Kind::InvalidRequest:
      return "invalid request: " + detail;
    case Kind::Connect:
      return "connection failed: " + detail;
    case Kind::Timeout:
      return "request timed out";
    case Kind::Transport:
      return "transport error: " + detail;
    case Kind::BodyTooLarge:
      return "response body too large";
  }
  std::unreachable();
}

HttpClient::HttpClient() : worker_(std::make_shared<Worker>()) {}

Task<Outcome> HttpClient::send(Request request) const {
  return exchange(worker_, std::move(request));
}

Task<Outcome> HttpClient::exchange(std::shared_ptr<Worker> worker, Request request) {
  if (!is_sendable(request)) co_return fail(HttpError{HttpError::Kind::InvalidRequest, "malformed URL or header"});

  // Runs after `answer` has gone, which is how the worker learns that a transfer was given up.
  base::ScopeGuard give_up([&worker] { worker->wake(); });
  auto [reply, answer] = runtime::oneshot<Outcome>();
  const auto status = std::make_shared<std::atomic<int>>(0);
  const Duration limit = request.timeout;
  worker->submit(std::make_unique<Transfer>(std::move(request), std::move(reply), status));

  auto answered = co_await runtime::timeout(limit, answer.recv());
  if (answered) give_up.dismiss();
  Outcome outcome = answered ? std::move(*answered).value() : fail(HttpError{.kind = HttpError::Kind::Timeout});
  if (!outcome && *status != 0) outcome.error().status = *status;
  co_return outcome;
}

}  // namespace kelvaron::net
