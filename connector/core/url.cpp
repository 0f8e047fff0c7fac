/*
 * Cuts an address into views from the left and copies each piece into UrlParts. The scheme and the
 * "//" part come off first, then the fragment and the query from what is left, and the remainder
 * is the path. The "//" part is split last into user information, host and port. Nothing is
 * decoded, and no part is required.
 */
#include "url.h"

#include "errors.h"
#include "text.h"

#include <algorithm>
#include <cctype>

namespace vx {
namespace {

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

UrlParts split_url(std::string_view text) {
  UrlParts parts;
  std::string_view rest = text;

  // The text before the first ":" counts as a scheme if it has a scheme's form. Host and port are
  // found only after "//": "printer:5000" gives scheme "printer" and path "5000".
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && valid_scheme(rest.substr(0, colon))) {
    parts.scheme = lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    parts.netloc = std::string(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    auto opens = std::count(parts.netloc.begin(), parts.netloc.end(), '[');
    auto closes = std::count(parts.netloc.begin(), parts.netloc.end(), ']');
    if (opens != closes || opens > 1) throw ConnectorError(INVALID_IPV6_URL);
  }
  // The fragment goes before the query, since a "?" behind the "#" belongs to the fragment.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);

  std::string_view hostinfo = parts.netloc;
  // The last "@" ends the user information, so "me:a@b@host" gives password "a@b" and host "host".
  auto at = hostinfo.rfind('@');
  if (at != std::string_view::npos) {
    parts.has_userinfo = true;
    std::string_view userinfo = hostinfo.substr(0, at);
    auto sep = userinfo.find(':');
    parts.username = std::string(userinfo.substr(0, sep));
    if (sep != std::string_view::npos) parts.password = std::string(userinfo.substr(sep + 1));
    hostinfo.remove_prefix(at + 1);
  }
  // Colons inside brackets belong to the address: "[FE80::1]:80" gives host "fe80::1" and port
  // "80". After the "]" only a ":" or the end may follow.
  if (!hostinfo.empty() && hostinfo.front() == '[') {
    auto close = hostinfo.find(']');
    if (close == std::string_view::npos) throw ConnectorError(INVALID_IPV6_URL);
    parts.host = lower(hostinfo.substr(1, close - 1));
    std::string_view after = hostinfo.substr(close + 1);
    if (!after.empty() && after.front() != ':') throw ConnectorError(INVALID_IPV6_URL);
    if (!after.empty()) parts.port = std::string(after.substr(1));
  } else {
    if (hostinfo.find(']') != std::string_view::npos) throw ConnectorError(INVALID_IPV6_URL);
    auto sep = hostinfo.find(':');
    parts.host = lower(hostinfo.substr(0, sep));
    if (sep != std::string_view::npos) parts.port = std::string(hostinfo.substr(sep + 1));
  }
  return parts;
}

}  // namespace vx
