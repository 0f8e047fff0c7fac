/*
 * Turns a pairing code into checked JSON: the prefix comes off, base64url gives bytes, the bytes
 * parse as JSON, and then origin, version, kind, secret and id are tested, the first failure
 * ending it with an exception. A saved record is encoded into a code again and takes the same
 * path, so one set of rules holds for both.
 */
#include "pairing.h"

#include "errors.h"
#include "printer_kinds.h"
#include "random.h"
#include "url.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#ifndef VX_SERVICE_ORIGIN
#error "VX_SERVICE_ORIGIN must be set by the build"
#endif

namespace vx {
namespace {

// Takes lower-case hex digits only; with `hyphen`, hyphens may stand anywhere, as their positions
// are not compared.
bool all_of_form(const std::string& text, std::size_t length, bool hyphen) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [&](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (hyphen && c == '-');
         });
}

// A member read as text: absent or unset reads as "", a text as itself;
// anything else is a plain failure.
std::string text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  throw PlainFailure(std::string("The pairing code's ") + name + " is not text.");
}

bool origin_accepted(const std::string& origin, bool development) {
  UrlParts parts = split_url(origin);  // refuses a malformed bracketed host first
  if (origin == service_origin() || origin == service_origin_www()) return true;
  if (!development) return false;
  return parts.scheme == "http" && (parts.host == "localhost" || parts.host == "127.0.0.1") &&
         parts.path.empty();
}

}  // namespace

const std::string& service_origin() {
  static const std::string origin = VX_SERVICE_ORIGIN;
  return origin;
}

const std::string& service_origin_www() {
  static const std::string origin = VX_SERVICE_ORIGIN_WWW;
  return origin;
}

std::string base64url_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the zero EVP_EncodeBlock
  // writes at the end: 2 bytes need 4 + 1, and n is then 4.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string base64url_decode(std::string_view text) {
  std::string body(text);
  while (!body.empty() && body.back() == '=') body.pop_back();
  for (char& c : body) {
    unsigned char u = static_cast<unsigned char>(c);
    // Tested before isalnum, whose answer for bytes beyond ASCII depends on the locale.
    if (u >= 0x80) throw ConnectorError(CODE_NOT_ASCII);
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (!std::isalnum(u) && c != '+' && c != '/') {
      throw ConnectorError(CODE_NOT_BASE64);
    }
  }
  // A single character left over carries 6 bits, too few for a byte, so no padding can complete
  // it.
  if (body.size() % 4 == 1) {
    throw ConnectorError(CODE_BAD_LENGTH);
  }
  // Restores the padding: 6 characters gain two '=', while 8 gain none because of the outer % 4.
  body.append((4 - body.size() % 4) % 4, '=');
  auto decoded = base64_decode(body);
  if (!decoded) throw ConnectorError(CODE_NOT_BASE64);
  return *decoded;
}

Json pairing_code(std::string_view value, bool development) {
  // The size is bounded before anything is decoded; a value shorter than four characters simply
  // fails the comparison.
  if (value.substr(0, 4) != CODE_PREFIX || value.size() > CODE_LIMIT) {
    throw ConnectorError(CODE_NOT_COPIED);
  }
  Json decoded = parse_json(base64url_decode(value.substr(4)));
  if (!decoded.is_object()) throw PlainFailure("The pairing code is not a JSON object.");

  std::string origin;
  if (auto it = decoded.find("origin"); it != decoded.end() && is_set(*it)) {
    if (!it->is_string()) throw PlainFailure("The pairing code's origin is not text.");
    origin = it->get<std::string>();
  }
  bool accepted = origin_accepted(origin, development);
  auto version = decoded.find("version");
  auto kind_member = decoded.find("kind");
  // equals_number also takes 1.0 and true as version 1.
  if (!accepted || version == decoded.end() || !equals_number(*version, 1) ||
      kind_member == decoded.end() || !kind_member->is_string() ||
      !find_printer_kind(kind_member->get_ref<const std::string&>())) {
    throw ConnectorError(CODE_NOT_FOR_VORLANTIX);
  }
  if (!all_of_form(text_member(decoded, "secret"), 64, false) ||
      !all_of_form(text_member(decoded, "id"), 36, true)) {
    throw ConnectorError(CODE_INCOMPLETE);
  }
  return decoded;
}

void check_saved_record(const Json& record, bool development) {
  Json copy = record;
  // A record without a secret gets a text of the right form, so that its other members can still
  // be checked; a secret that is present is checked as it stands.
  if (copy.is_object() && !copy.contains("secret")) copy["secret"] = std::string(64, '0');
  pairing_code(CODE_PREFIX + base64url_encode(json_text(copy)), development);
}

}  // namespace vx
