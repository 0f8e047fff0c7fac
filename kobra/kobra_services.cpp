#include "kobra/kobra_services.h"

#include "core/addresses.h"
#include "core/errors.h"
#include "core/random.h"
#include "core/url.h"

#include <algorithm>

#include <cctype>
#include <chrono>

namespace vx::kobra {
namespace {

std::string device_path(std::string_view device) {
  return std::string("/20030/") + std::string(device);
}

// Sets the version and variant bits of a version 4 UUID: a byte 6 of 0xAB becomes 0x4B, and a byte
// 8 of 0xFF becomes 0xBF. The other bits stay random.
std::string uuid_bytes() {
  std::string b = secure_random(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return b;
}

}  // namespace

std::string host_for(std::string_view url) {
  UrlParts parts = split_url(url);
  std::string host = parts.host;
  auto v4 = parse_ipv4(host);
  if (!v4 && !is_ipv6_literal(host)) {
    throw ConnectorError(ADDRESS_NOT_IP);
  }
  if (!v4 || !is_private_ipv4(*v4)) throw KobraStatusError(PRIVATE_ADDRESS_ONLY);
  if (parts.scheme != "http") throw KobraStatusError(INVALID_SERVICE_ADDRESS);
  long port = -1;
  if (!parts.port.empty()) {
    if (parts.port.size() > 5 || !std::all_of(parts.port.begin(), parts.port.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })) {
      throw ConnectorError(ADDRESS_PORT_NOT_NUMBER);
    }
    port = std::stol(parts.port);
    if (port > 65535) {
      throw ConnectorError(ADDRESS_PORT_OUT_OF_RANGE);
    }
  }
  if (port != HTTP_PORT || !parts.path.empty() || !parts.username.empty() ||
      !parts.password.empty() || !parts.query.empty() || !parts.fragment.empty()) {
    throw KobraStatusError(INVALID_SERVICE_ADDRESS);
  }
  return ipv4_text(*v4);
}

// Makes the number 20030 and the string "20030" compare equal, as the model check in pairing
// needs; the JSON form of a string would carry quotes.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json_text(value);
}

std::string query_topic(std::string_view device, std::string_view type) {
  return std::string(BASE) + "/web/printer" + device_path(device) + "/" + std::string(type);
}

std::string control_topic(std::string_view device, std::string_view type) {
  return std::string(BASE) + "/slicer/printer" + device_path(device) + "/" + std::string(type);
}

// In a filter `+` matches exactly one level, while `#` matches the remaining levels, including
// none.
std::string report_filter(std::string_view device) {
  return std::string(BASE) + "/printer/+" + device_path(device) + "/#";
}

std::string reply_filter(std::string_view device, std::string_view type) {
  return std::string(BASE) + "/printer/+" + device_path(device) + "/" + std::string(type) + "/+";
}

// Cuts the 32 digits into groups of 8, 4, 4, 4 and 12; the version digit, at index 12, opens the
// third group.
std::string uuid4() {
  std::string h = hex(uuid_bytes());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string uuid4_hex(bool upper_case) {
  std::string h = hex(uuid_bytes());
  if (upper_case) {
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return h;
}

Json query_envelope(std::string_view type, long long timestamp, std::string_view msgid) {
  Json j = Json::object();
  j["type"] = type;
  j["action"] = "query";
  j["timestamp"] = timestamp;
  j["msgid"] = msgid;
  // Written out so that the member is present as null instead of absent.
  j["data"] = nullptr;
  return j;
}

Json control_envelope(std::string_view type, std::string_view action, std::string_view msgid,
                      long long timestamp, const Json& data) {
  Json j = Json::object();
  j["type"] = type;
  j["action"] = action;
  j["msgid"] = msgid;
  j["timestamp"] = timestamp;
  j["data"] = data;
  return j;
}

}  // namespace vx::kobra
