#include "net/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/encoding.h"
#include "base/text.h"

namespace kelvaron::net {
namespace {

/// What may stand in a path or a query besides unreserved characters (RFC 3986 §3.3, §3.4), escapes included.
constexpr std::string_view target_punctuation = "!$&'()*+,;=:@/?[]%";

std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  const std::unique_ptr<char, decltype(&curl_free)> owner(text, curl_free);
  return text;
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  const CURLUcode code = text.contains('\0')
                             ? CURLUE_MALFORMED_INPUT
                             : curl_url_set(parsed.get(), CURLUPART_URL, std::string(text).c_str(),
                                            CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY | CURLU_ALLOW_SPACE);
  if (code != CURLUE_OK) return fail(base::Error(curl_url_strerror(code)));

  std::string target = part_of(parsed.get(), CURLUPART_PATH).value_or("/");
  if (const auto query = part_of(parsed.get(), CURLUPART_QUERY)) target += "?" + *query;
  return Url{
      .scheme = base::to_lower(part_of(parsed.get(), CURLUPART_SCHEME).value_or("")),
      .host = base::to_lower(part_of(parsed.get(), CURLUPART_HOST).value_or("")),
      .port = base::parse_integer<uint16_t>(part_of(parsed.get(), CURLUPART_PORT).value_or("")),
      .target = base::percent_encode(target, target_punctuation),
  };
}

}  // namespace kelvaron::net
