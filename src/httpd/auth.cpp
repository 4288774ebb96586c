#include "httpd/auth.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvaron::httpd {
namespace {

constexpr std::string_view log_target = "kelvaron_httpd::auth";

bool is_switched_on(std::string_view value) {
  const std::string word = base::to_lower(base::trim(value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

}  // namespace

ApiAuth ApiAuth::from_env() {
  ApiAuth auth;
  auth.key_ = base::environment_variable("KELVARON_API_KEY").value_or("");
  if (!auth.key_.empty()) {
    auth.mode_ = Mode::Key;
  } else if (is_switched_on(base::environment_variable("KELVARON_HTTP_AUTH_DISABLED").value_or(""))) {
    auth.mode_ = Mode::Disabled;
    LOG_WARN(log_target,
             "KELVARON_HTTP_AUTH_DISABLED actif : authentification HTTP DÉSACTIVÉE (routes protégées ouvertes) — "
             "profil dev uniquement, NE PAS utiliser en production");
  } else {
    LOG_WARN(log_target,
             "KELVARON_API_KEY absente et KELVARON_HTTP_AUTH_DISABLED non posée : routes protégées FERMÉES (503). "
             "Configurez KELVARON_API_KEY en production, ou KELVARON_HTTP_AUTH_DISABLED=1 en dev.");
  }
  return auth;
}

OrRefusal<void> auth_middleware(const ApiAuth& auth, const net::HttpHeaders& headers) {
  using Mode = ApiAuth::Mode;
  if (auth.mode_ == Mode::Disabled) return {};
  if (auth.mode_ == Mode::Unconfigured) return refuse(503, "auth non configurée");
  const auto given = net::find_header(headers, "X-API-Key");
  if (given && is_visible_ascii(*given) && base::constant_time_equals(*given, auth.key_)) return {};
  return fail(Response{.status = 401});
}

}  // namespace kelvaron::httpd
