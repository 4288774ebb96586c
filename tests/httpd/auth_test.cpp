#include "httpd/auth.h"

#include <gmock/gmock.h>

#include "support/log_capture.h"
#include "support/scoped_variable.h"

namespace kelvaron::httpd {
namespace {

using Value = std::optional<std::string>;

ApiAuth auth_with(const Value& key, const Value& disabled) {
  const test::ScopedVariable first("KELVARON_API_KEY", key);
  const test::ScopedVariable second("KELVARON_HTTP_AUTH_DISABLED", disabled);
  return ApiAuth::from_env();
}

int status_for(const ApiAuth& auth, const net::HttpHeaders& headers) {
  const auto checked = auth_middleware(auth, headers);
  return checked ? 200 : checked.error().response.status;
}

TEST(ApiAuth, OnlyAnExplicitWishOpensTheRoutesAndAKeyOverridesIt) {
  const std::tuple<Value, Value, int, std::string_view> cases[] = {
      {std::nullopt, std::nullopt, 503, "FERMÉES"},
      {"", "", 503, "FERMÉES"},
      {"\xff", "enabled", 503, "FERMÉES"},
      {std::nullopt, "0", 503, "FERMÉES"},
      {"", " TRUE ", 200, "DÉSACTIVÉE"},
      {std::nullopt, "1", 200, "DÉSACTIVÉE"},
      {"secret", "true", 401, ""},
  };
  for (const auto& [key, disabled, status, warning] : cases) {
    const test::LogCapture log;
    EXPECT_EQ(status_for(auth_with(key, disabled), {{"X-API-Key", ""}}), status);
    EXPECT_TRUE(warning.empty() ? log.text().empty() : log.contains(warning)) << log.text();
  }
}

TEST(ApiAuth, TheFirstHeaderMustBeExactlyTheKey) {
  const ApiAuth auth = auth_with("se cret", std::nullopt);
  EXPECT_EQ(status_for(auth, {{"x-api-key", "se cret"}, {"X-API-Key", "wrong"}}), 200);
  EXPECT_EQ(status_for(auth, {}), 401);
  for (const char* wrong : {"", "se cre", "se crett", "se creT"}) {
    EXPECT_EQ(status_for(auth, {{"X-API-Key", wrong}, {"X-API-Key", "se cret"}}), 401) << wrong;
  }
  EXPECT_EQ(status_for(auth_with("clé", std::nullopt), {{"X-API-Key", "clé"}}), 401);
}

}  // namespace
}  // namespace kelvaron::httpd
