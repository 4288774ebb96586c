#include <gmock/gmock.h>
#include <yaml-cpp/yaml.h>

#include <set>

#include "base/text.h"
#include "support/daemon.h"
#include "support/fake_sip_peer.h"

namespace kelvaron {
namespace {

using test::Daemon;
using test::HttpReply;
using test::HttpRequest;

/// What docs/openapi.yaml tells clients that an operation answers.
class ApiDescription {
 public:
  ApiDescription() : root_(YAML::LoadFile(KELVARON_SOURCE_DIR "/docs/openapi.yaml")) {}

  [[nodiscard]] YAML::Node responses(const std::string& path, const std::string& method) const {
    return node()["paths"][path][base::to_lower(method)]["responses"];
  }

  /// The response declared for a status, its references followed; an undefined node when there is none. A node is
  /// reset, never assigned, since assigning one writes into the document.
  [[nodiscard]] YAML::Node response(const std::string& path, const std::string& method, int status) const {
    YAML::Node found;
    found.reset(responses(path, method)[std::to_string(status)]);
    while (found.IsMap() && found["$ref"]) found.reset(resolve(found["$ref"].as<std::string>()));
    return found;
  }

  /// Every operation under `paths`, as (path, method).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> operations() const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& path : node()["paths"]) {
      for (const auto& item : path.second) {
        if (item.second.IsMap() && item.second["responses"]) {
          found.emplace_back(path.first.as<std::string>(), item.first.as<std::string>());
        }
      }
    }
    return found;
  }

 private:
  [[nodiscard]] const YAML::Node& node() const { return root_; }

  /// A reference within the file: "#/components/responses/Error".
  [[nodiscard]] YAML::Node resolve(const std::string& reference) const {
    YAML::Node at;
    at.reset(root_);
    for (const std::string_view name : base::split(std::string_view(reference).substr(2), '/')) {
      at.reset(std::as_const(at)[std::string(name)]);
    }
    return at;
  }

  YAML::Node root_;
};

const net::HttpHeader key{"X-API-Key", std::string(Daemon::api_key)};
const net::HttpHeader json{"Content-Type", "application/json"};

HttpRequest keyed(std::string method, std::string target, std::string body = "") {
  return {std::move(method), std::move(target), std::move(body), {key, json}};
}

HttpRequest keyless(std::string method, std::string target) {
  return {std::move(method), std::move(target), "{}", {json}};
}

/// One request, and the path of the operation in the description.
struct Exchange {
  std::string path;
  HttpRequest request;
  int status;
};

// Each error that the description declares under an operation, asked of the daemon: it answers with that status, and
// with a content type that the description gives for it (none for an empty body). A request of each, but for the
// errors that need a state that this daemon never gets into.
TEST(ApiDescription, DeclaresUnderEachOperationTheErrorsThatItAnswers) {
  const test::FakeSipPeer trunk;
  const Daemon daemon({.config = trunk.trunk_toml("carrier", false) +
                                 "[[inbound_route]]\ntrunk = 'carrier'\ndid = '2'\n"
                                 "handler = { type = 'static', objectives = 'Listen.', first_message = '' }\n"});
  const ApiDescription description;

  const std::string call = R"({"call_id":"a","destination":"123")";
  const std::string too_large(1 << 20 | 1, ' ');
  const std::string route = R"({"trunk":"carrier","did":"1","handler":{"type":"webhook","url":"http://h/"}})";
  const auto with_type = [](HttpRequest request, std::string type) {
    request.headers = {key, {"Content-Type", std::move(type)}};
    return request;
  };
  std::vector<Exchange> exchanges{
      {"/calls", keyed("POST", "/calls", R"({"call_id":"dup","destination":"123"})"), 202},
      {"/calls", keyed("POST", "/calls", R"({"call_id":"dup","destination":"123"})"), 409},
      {"/calls", keyed("POST", "/calls", call + R"(,"caller_id":"+33123\n"})"), 400},
      {"/calls", keyed("POST", "/calls", call + R"(,"caller_id":"\t+33123"})"), 400},
      {"/calls", keyed("POST", "/calls", "{"), 400},
      {"/calls", keyless("POST", "/calls"), 401},
      {"/calls", keyed("POST", "/calls", too_large), 413},
      {"/calls", with_type(keyed("POST", "/calls", call + "}"), "text/plain"), 415},
      {"/calls", keyed("POST", "/calls", "{}"), 422},
      {"/calls", keyed("POST", "/calls", call + R"(,"trunk":"other"})"), 422},
      {"/calls", keyed("GET", "/calls"), 400},
      {"/calls", keyed("GET", "/calls?state=active&state=active"), 400},
      {"/calls", keyless("GET", "/calls?state=active"), 401},
      {"/calls/{id}", keyed("GET", "/calls/%ff"), 400},
      {"/calls/{id}", keyless("GET", "/calls/a"), 401},
      {"/calls/{id}", keyed("GET", "/calls/a"), 404},
      {"/calls/{id}", keyed("DELETE", "/calls/%ff"), 400},
      {"/calls/{id}", keyless("DELETE", "/calls/a"), 401},
      {"/calls/{id}", keyed("DELETE", "/calls/a"), 404},
      {"/recordings/{call_id}/{file}", {"GET", "/recordings/a/in.wav?token=x&token=y"}, 400},
      {"/recordings/{call_id}/{file}", {"GET", "/recordings/a/in.wav?token=x"}, 404},

      {"/endpoints", keyless("GET", "/endpoints"), 401},
      {"/endpoints", keyed("POST", "/endpoints", R"({"name":"made","host":"127.0.0.1","register":false})"), 201},
      {"/endpoints", keyed("POST", "/endpoints", R"({"name":"a","host":" "})"), 400},
      {"/endpoints", keyed("POST", "/endpoints", "{"), 400},
      {"/endpoints", keyless("POST", "/endpoints"), 401},
      {"/endpoints", keyed("POST", "/endpoints", R"({"name":"made","host":"127.0.0.1","register":false})"), 409},
      {"/endpoints", keyed("POST", "/endpoints", too_large), 413},
      {"/endpoints", with_type(keyed("POST", "/endpoints", "{}"), "text/json"), 415},
      {"/endpoints", keyed("POST", "/endpoints", R"({"name":"a","host":"h","expiry":-1})"), 422},
      {"/endpoints/{name}", keyed("GET", "/endpoints/%ff"), 400},
      {"/endpoints/{name}", keyless("GET", "/endpoints/carrier"), 401},
      {"/endpoints/{name}", keyed("GET", "/endpoints/other"), 404},
      {"/endpoints/{name}", keyed("PUT", "/endpoints/made", R"({"host":" "})"), 400},
      {"/endpoints/{name}", keyed("PUT", "/endpoints/made", "{"), 400},
      {"/endpoints/{name}", keyless("PUT", "/endpoints/made"), 401},
      {"/endpoints/{name}", keyed("PUT", "/endpoints/other", "{}"), 404},
      {"/endpoints/{name}", keyed("PUT", "/endpoints/carrier", "{}"), 409},
      {"/endpoints/{name}", keyed("PUT", "/endpoints/made", too_large), 413},
      {"/endpoints/{name}", with_type(keyed("PUT", "/endpoints/made", "{}"), "text/json"), 415},
      {"/endpoints/{name}", keyed("PUT", "/endpoints/made", R"({"expiry":"x"})"), 422},
      {"/endpoints/{name}", keyed("DELETE", "/endpoints/%ff"), 400},
      {"/endpoints/{name}", keyless("DELETE", "/endpoints/made"), 401},
      {"/endpoints/{name}", keyed("DELETE", "/endpoints/other"), 404},
      {"/endpoints/{name}", keyed("DELETE", "/endpoints/carrier"), 409},
      {"/endpoints/{name}/calls", keyed("GET", "/endpoints/%ff/calls"), 400},
      {"/endpoints/{name}/calls", keyless("GET", "/endpoints/carrier/calls"), 401},
      {"/endpoints/{name}/calls", keyed("GET", "/endpoints/other/calls"), 404},
      {"/endpoints/{name}/activate", keyed("POST", "/endpoints/%ff/activate"), 400},
      {"/endpoints/{name}/activate", keyless("POST", "/endpoints/carrier/activate"), 401},
      {"/endpoints/{name}/activate", keyed("POST", "/endpoints/other/activate"), 404},
      {"/endpoints/{name}/deactivate", keyed("POST", "/endpoints/carrier/deactivate", " "), 400},
      {"/endpoints/{name}/deactivate", keyless("POST", "/endpoints/carrier/deactivate"), 401},
      {"/endpoints/{name}/deactivate", keyed("POST", "/endpoints/other/deactivate"), 404},
      {"/endpoints/{name}/deactivate", keyed("POST", "/endpoints/carrier/deactivate", too_large), 413},
      {"/trunks", keyless("GET", "/trunks"), 401},

      {"/inbound_routes", keyless("GET", "/inbound_routes"), 401},
      {"/inbound_routes", keyed("PUT", "/inbound_routes", route), 201},
      {"/inbound_routes", keyed("PUT", "/inbound_routes", R"(["t","1",["webhook","file:///etc/passwd"]])"), 400},
      {"/inbound_routes", keyed("PUT", "/inbound_routes", "{"), 400},
      {"/inbound_routes", keyless("PUT", "/inbound_routes"), 401},
      {"/inbound_routes",
       keyed("PUT", "/inbound_routes", R"({"trunk":"made","did":"1","handler":{"type":"webhook","url":"http://h/"}})"),
       409},
      {"/inbound_routes", keyed("PUT", "/inbound_routes", too_large), 413},
      {"/inbound_routes", with_type(keyed("PUT", "/inbound_routes", route), "text/plain"), 415},
      {"/inbound_routes", keyed("PUT", "/inbound_routes", R"({"trunk":"t","did":"1","handler":{"type":"static"}})"),
       422},
      {"/inbound_routes", keyed("DELETE", "/inbound_routes"), 400},
      {"/inbound_routes", keyless("DELETE", "/inbound_routes?trunk=t&did=1"), 401},
      {"/inbound_routes", keyed("DELETE", "/inbound_routes?trunk=t&did=1"), 404},
      {"/inbound_routes", keyed("DELETE", "/inbound_routes?trunk=carrier&did=2"), 409},
      {"/inbound_routes", keyed("DELETE", "/inbound_routes", too_large), 413},
  };
  for (const char* path : {"/health", "/ready", "/metrics", "/stats", "/dashboard"}) {
    exchanges.push_back({path, {"GET", path, too_large}, 413});
  }
  // What no request here can bring about: a daemon at its limit or not ready, a failed disk, a recording.
  const std::set<std::tuple<std::string, std::string, int>> unprovoked{
      {"/calls", "post", 503},
      {"/calls/{id}", "delete", 409},
      {"/recordings/{call_id}/{file}", "get", 403},
      {"/recordings/{call_id}/{file}", "get", 410},
      {"/recordings/{call_id}/{file}", "get", 503},
      {"/health", "get", 503},
      {"/ready", "get", 503},
      {"/stats", "get", 500},
  };

  std::set<std::tuple<std::string, std::string, int>> asked;
  for (const auto& [path, request, status] : exchanges) {
    SCOPED_TRACE(fmt::format("{} {} {}", request.method, request.target, status));
    const HttpReply reply = daemon.send(request);
    EXPECT_EQ(reply.status, status) << reply;
    asked.emplace(path, base::to_lower(request.method), status);
    const YAML::Node declared = description.response(path, request.method, reply.status);
    if (!declared.IsMap()) {
      ADD_FAILURE() << reply.status << " is not declared";
      continue;
    }
    const std::string type = reply.header("Content-Type");
    if (reply.body.empty()) {
      EXPECT_FALSE(declared["content"]) << "declared with a body";
      continue;
    }
    const std::string media_type(base::trim(std::string_view(type).substr(0, type.find(';'))));
    EXPECT_TRUE(declared["content"][media_type]) << media_type << " is not declared";
  }
  for (const auto& [path, method] : description.operations()) {
    for (const auto& entry : description.responses(path, method)) {
      const int status = std::stoi(entry.first.as<std::string>());
      if (status < 400) continue;
      const auto operation = std::tuple(path, method, status);
      EXPECT_TRUE(asked.contains(operation) || unprovoked.contains(operation))
          << method << " " << path << " " << status << " is declared and never asked";
    }
  }
}

}  // namespace
}  // namespace kelvaron
