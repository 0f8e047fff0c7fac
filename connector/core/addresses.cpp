/*
 * Decides which addresses and printer file paths are acceptable. IPv4 text becomes a number
 * through parse_ipv4, and the block tests compare its leading bits; IPv6 text is left to
 * Boost.Asio. parse_subnet, private_subnet and local_url build on these and refuse with a
 * ConnectorError, while the plain tests answer with a bool or nullopt. IPv4 numbers are in host
 * order, the first part in the highest byte.
 */
#include "addresses.h"

#include "errors.h"
#include "printer_kinds.h"
#include "text.h"
#include "url.h"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

namespace vx {

std::optional<unsigned long> parse_ipv4(std::string_view text) {
  unsigned long value = 0;
  int count = 0;
  std::size_t i = 0;
  while (count < 4) {
    std::size_t start = i;
    unsigned part = 0;
    // Reads up to four digits, one more than allowed, so that the length test below sees a part
    // that is too long and `part` cannot overflow.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 4) {
      part = part * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || len > 3 || (len > 1 && text[start] == '0') || part > 255) return std::nullopt;
    value = (value << 8) | part;
    ++count;
    if (count < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

std::string ipv4_text(unsigned long a) {
  return std::to_string((a >> 24) & 255) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

bool is_ipv6_literal(std::string_view text) {
  if (text.empty() || text.find(':') == std::string_view::npos) return false;
  if (text.find('%') != std::string_view::npos) return false;  // zone ids are not addresses
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

bool in_block(unsigned long address, unsigned long block, int prefix) {
  // A /0 has its own case because shifting a 32-bit value by 32 is undefined. `block` must have
  // its host bits clear, or no address matches.
  unsigned long mask = prefix == 0 ? 0 : (0xFFFFFFFFul << (32 - prefix)) & 0xFFFFFFFFul;
  return (address & mask) == block;
}

bool is_private_ipv4(unsigned long a) {
  return in_block(a, 0x0A000000ul, 8) || in_block(a, 0xAC100000ul, 12) ||
         in_block(a, 0xC0A80000ul, 16);
}

bool is_loopback_ipv4(unsigned long a) {
  return in_block(a, 0x7F000000ul, 8);
}

bool is_home_ipv6(std::string_view text) {
  if (!is_ipv6_literal(text)) return false;
  auto bytes = boost::asio::ip::make_address_v6(std::string(text)).to_bytes();
  // Dropping the lowest bit lets both fc and fd through as the first byte.
  if ((bytes[0] & 0xFE) == 0xFC) return true;  // fc00::/7
  return std::all_of(bytes.begin(), bytes.end() - 1, [](unsigned char b) { return b == 0; }) &&
         bytes[15] == 1;  // ::1
}

bool is_special_purpose_ipv4(unsigned long a) {
  static const std::pair<unsigned long, int> blocks[] = {
      {0x00000000ul, 8},  {0x0A000000ul, 8},  {0x7F000000ul, 8},  {0xA9FE0000ul, 16},
      {0xAC100000ul, 12}, {0xC0000000ul, 24}, {0xC00000AAul, 31}, {0xC0000200ul, 24},
      {0xC0A80000ul, 16}, {0xC6120000ul, 15}, {0xC6336400ul, 24}, {0xCB007100ul, 24},
      {0xF0000000ul, 4},  {0xFFFFFFFFul, 32},
  };
  if (a == 0xC0000009ul || a == 0xC000000Aul) return false;  // 192.0.0.9 and .10 are reachable
  for (auto& [block, prefix] : blocks) {
    if (in_block(a, block, prefix)) return true;
  }
  return false;
}

unsigned long Subnet::last() const {
  unsigned long size = prefix == 0 ? 0x100000000ul : (1ul << (32 - prefix));
  return network + size - 1;
}

std::string Subnet::text() const {
  return ipv4_text(network) + "/" + std::to_string(prefix);
}

Subnet parse_subnet(std::string_view text, bool* is_ipv6) {
  if (is_ipv6) *is_ipv6 = false;
  std::string t = trim(text);
  std::string address = t;
  std::string prefix_text;
  auto slash = t.find('/');
  if (slash != std::string::npos) {
    address = t.substr(0, slash);
    prefix_text = t.substr(slash + 1);
  }
  auto all_digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto v4 = parse_ipv4(address);
  if (!v4) {
    // IPv6 counts only for a caller that passed `is_ipv6`; for others it fails like any other
    // text.
    if (is_ipv6 && is_ipv6_literal(address)) {
      // The length is tested before std::stoi, which throws its own exceptions on empty or
      // overlong numbers.
      bool prefix_ok = prefix_text.empty() || (prefix_text.size() <= 3 && all_digits(prefix_text) &&
                                               std::stoi(prefix_text) <= 128);
      if (prefix_ok) {
        *is_ipv6 = true;
        return Subnet{};
      }
    }
    throw ConnectorError(NOT_A_NETWORK);
  }
  int prefix = 32;
  if (slash != std::string::npos) {
    if (prefix_text.empty() || prefix_text.size() > 2 || !all_digits(prefix_text)) {
      throw ConnectorError(NOT_A_NETWORK);
    }
    prefix = std::stoi(prefix_text);
    if (prefix > 32) throw ConnectorError(NOT_A_NETWORK);
  }
  unsigned long mask = prefix == 0 ? 0 : (0xFFFFFFFFul << (32 - prefix)) & 0xFFFFFFFFul;
  return Subnet{*v4 & mask, prefix};
}

Subnet private_subnet(std::string_view text) {
  bool v6 = false;
  Subnet s = parse_subnet(text, &v6);
  // A prefix of 24 or more means at most 256 addresses; both ends must be private.
  if (v6 || s.prefix < 24 || !is_private_ipv4(s.first()) || !is_private_ipv4(s.last())) {
    throw ConnectorError(SUBNET_REFUSED);
  }
  return s;
}

std::string local_url(std::string_view value, std::string_view kind) {
  std::string text = trim(value);
  // A bare address gets a scheme first, so that split_url is given a full URL.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  UrlParts parts = split_url(text);
  if ((parts.scheme != "http" && parts.scheme != "https") || !parts.username.empty() ||
      !parts.password.empty() || !parts.query.empty() || !parts.fragment.empty()) {
    throw ConnectorError(ADDRESS_WITH_LOGIN);
  }
  auto v4 = parse_ipv4(parts.host);
  bool v6 = !v4 && is_ipv6_literal(parts.host);
  if (!v4 && !v6) throw ConnectorError(USE_LOCAL_IP);
  bool home = v4 ? is_private_ipv4(*v4) || is_loopback_ipv4(*v4) : is_home_ipv6(parts.host);
  if (!home) {
    throw ConnectorError(USE_HOME_ADDRESS);
  }
  const PrinterKind* row = find_printer_kind(kind);
  if (row != nullptr && row->service_port != 0) {
    if (v6) throw ConnectorError(USE_IPV4);
    // Built anew from the host alone: a scheme, port or path that was typed is dropped here.
    return "http://" + parts.host + ":" + std::to_string(row->service_port);
  }
  // Looks at the path one segment at a time, so a name that merely contains dots, such as "a..b",
  // passes.
  std::string_view path = parts.path;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") throw ConnectorError(INVALID_SERVICE_PATH);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

const Json& safe_path(const Json& value) {
  if (!value.is_string()) throw ConnectorError(INVALID_FILE_PATH);
  const std::string& path = value.get_ref<const std::string&>();
  if (path.empty() || utf8_length(path) > 500) throw ConnectorError(INVALID_FILE_PATH);
  // Unsigned, so that the bytes of UTF-8 letters, all above 127, are not taken for control
  // characters.
  for (unsigned char c : path) {
    if (c < 32 || c == '\\') throw ConnectorError(INVALID_FILE_PATH);
  }
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    std::string_view segment(path.data() + start,
                             (slash == std::string::npos ? path.size() : slash) - start);
    // An empty segment stands for a leading, trailing or double slash; refusing it keeps the path
    // relative.
    if (segment.empty() || segment == "." || segment == "..")
      throw ConnectorError(INVALID_FILE_PATH);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // This is the caller's own object, not a copy, so it must outlive the use of the result.
  return value;
}

}  // namespace vx
