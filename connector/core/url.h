// A lenient split of an address into its parts, the way people type them:
// "scheme://userinfo@host:port/path?query#fragment". Used where the
// connector judges typed or pasted addresses; it never resolves or fetches.
#pragma once

#include "texts/sentence.h"

#include <string>
#include <string_view>

namespace vx {

// An address with brackets that do not hold one IPv6 address.
inline constexpr Sentence INVALID_IPV6_URL{SentenceId::core_invalid_ipv6_url};

struct UrlParts {
  std::string scheme;  // lower case
  std::string netloc;  // everything between "//" and the path
  std::string path;
  std::string query;
  std::string fragment;
  bool has_userinfo = false;
  std::string username;
  std::string password;
  std::string host;  // lower case, without IPv6 brackets; empty when none
  std::string port;  // text after the host's ":" (not examined)
};

// Fails with ConnectorError "Invalid IPv6 URL." for an unbalanced or
// malformed bracketed host.
UrlParts split_url(std::string_view text);

}  // namespace vx
