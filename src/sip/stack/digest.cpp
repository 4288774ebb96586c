#include "sip/stack/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/random.h"
#include "base/text.h"

namespace kelvaron::sip {
namespace {

constexpr int max_tries = 4;

/// Of the pieces joined by colons.
std::string md5(std::initializer_list<std::string_view> pieces) {
  const std::string text = fmt::format("{}", fmt::join(pieces, ":"));
  std::array<uint8_t, 16> digest{};
  EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_md5(), nullptr);
  return base::hex_encode(digest);
}

std::string quoted_string(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) result.append(c == '"' || c == '\\' ? "\\" : "") += c;
  return result + '"';
}

std::optional<DigestChallenge> first_challenge(const Message& response, std::string_view name) {
  for (const Header& header : response.headers) {
    if (!base::equals_ignore_case(header.name, name)) continue;
    if (auto challenge = DigestChallenge::parse(header.value)) return challenge;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DigestChallenge> DigestChallenge::parse(std::string_view value) {
  constexpr std::string_view scheme = "Digest ";
  if (!base::starts_with_ignore_case(value, scheme)) return std::nullopt;
  const auto parameters = split_list(value.substr(scheme.size()), ',');
  const auto get = [&](std::string_view name) { return find_parameter(parameters, name); };
  const auto nonce = get("nonce");
  if (!nonce || !base::equals_ignore_case(get("algorithm").value_or("MD5"), "MD5")) return std::nullopt;

  const std::string qop = base::to_lower(get("qop").value_or(""));
  const bool qop_auth = std::ranges::count(split_list(qop, ','), "auth") > 0;
  if (!qop.empty() && !qop_auth) return std::nullopt;
  return DigestChallenge{.realm = get("realm").value_or(""),
                         .nonce = *nonce,
                         .opaque = get("opaque"),
                         .qop_auth = qop_auth,
                         .stale = base::equals_ignore_case(get("stale").value_or(""), "true")};
}

std::string DigestChallenge::answer(const Credentials& credentials, const Message& request, uint32_t count,
                                    std::string_view client_nonce) const {
  const std::string secret = md5({credentials.username, realm, credentials.password});
  const std::string target = md5({request.method, request.uri});
  const std::string nc = fmt::format("{:08x}", count);
  const std::string response =
      qop_auth ? md5({secret, nonce, nc, client_nonce, "auth", target}) : md5({secret, nonce, target});

  std::string value = fmt::format(R"(Digest username={}, realm={}, nonce={}, uri={}, response="{}", algorithm=MD5)",
                                  quoted_string(credentials.username), quoted_string(realm), quoted_string(nonce),
                                  quoted_string(request.uri), response);
  if (qop_auth) value += fmt::format(R"(, qop=auth, nc={}, cnonce="{}")", nc, client_nonce);
  if (opaque) value += fmt::format(", opaque={}", quoted_string(*opaque));
  return value;
}

bool Authenticator::accept_challenge(const Message& response) {
  if (response.status != 401 && response.status != 407) return false;
  const bool of_proxy = response.status == 407;
  auto challenge = first_challenge(response, of_proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
  if (!challenge || credentials_.username.empty() || ++tries_ > max_tries) return false;

  const std::string_view header = of_proxy ? "Proxy-Authorization" : "Authorization";
  const auto is_same = [&](const Answered& old) {
    return old.header == header && old.challenge.realm == challenge->realm;
  };
  if (!answered_.empty() && is_same(answered_.back()) && !challenge->stale) return false;
  std::erase_if(answered_, is_same);
  answered_.push_back({header, std::move(*challenge)});
  return true;
}

void Authenticator::sign(Message& request) {
  for (Answered& each : answered_) {
    request.add(std::string(each.header),
                each.challenge.answer(credentials_, request, ++each.uses, base::random_hex(8)));
  }
}

}  // namespace kelvaron::sip
