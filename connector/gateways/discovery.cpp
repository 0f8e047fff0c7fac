#include "discovery.h"

#include "core/errors.h"
#include "core/http.h"
#include "core/json.h"
#include "core/url.h"
#include "kobra/kobra_lan.h"
#include "kobra/kobra_net.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cctype>

namespace vx {
namespace {

struct ProbeRule {
  const char* kind;
  int port;
  const char* path;
};

constexpr ProbeRule PROBES[] = {
    {"anycubic-lan", 18910, "/info"},
    {"moonraker", 7125, "/server/info"},
    {"octoprint", 80, "/api/version"},
    {"prusalink", 80, "/api/version"},
};

const ProbeRule* rule_for(std::string_view kind) {
  for (const ProbeRule& r : PROBES) {
    if (kind == r.kind) return &r;
  }
  return nullptr;
}

bool mentions_prusa(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("prusa") != std::string::npos;
}

// "prusa" inside some key or text value, at any depth.
bool names_prusa(const Json& value) {
  if (value.is_string()) return mentions_prusa(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (mentions_prusa(key) || names_prusa(member)) return true;
    }
  }
  if (value.is_array()) {
    for (const Json& item : value) {
      if (names_prusa(item)) return true;
    }
  }
  return false;
}

bool accepted_by(std::string_view kind, const Json& reply) {
  if (kind == "anycubic-lan") {
    kobra::kobra_identity(reply);
    return true;
  }
  if (kind == "moonraker") return is_set(reply_member(reply, "result.moonraker_version"));
  if (kind == "octoprint") return is_set(reply_member(reply, "api"));
  return names_prusa(reply);
}

bool in_block(unsigned long a, unsigned long block, int prefix) {
  unsigned long mask = prefix == 0 ? 0 : (0xFFFFFFFFul << (32 - prefix)) & 0xFFFFFFFFul;
  return (a & mask) == block;
}

// Special-purpose IPv4 blocks that are not globally reachable.
bool private_address(unsigned long a) {
  static const std::pair<unsigned long, int> blocks[] = {
      {0x00000000ul, 8},  {0x0A000000ul, 8},   {0x7F000000ul, 8},   {0xA9FE0000ul, 16},
      {0xAC100000ul, 12}, {0xC0000000ul, 24},  {0xC00000AAul, 31},  {0xC0000200ul, 24},
      {0xC0A80000ul, 16}, {0xC6120000ul, 15},  {0xC6336400ul, 24},  {0xCB007100ul, 24},
      {0xF0000000ul, 4},  {0xFFFFFFFFul, 32},
  };
  if (a == 0xC0000009ul || a == 0xC000000Aul) return false;  // 192.0.0.9 and .10 are reachable
  for (auto& [block, prefix] : blocks) {
    if (in_block(a, block, prefix)) return true;
  }
  return false;
}

std::vector<std::string> probe_all(const std::vector<unsigned long>& addresses, std::string_view kind) {
  std::vector<std::optional<std::string>> found(addresses.size());
  {
    boost::asio::thread_pool pool(PROBE_WORKERS);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      boost::asio::post(pool, [&, i] { found[i] = probe(kobra::ipv4_text(addresses[i]), kind); });
    }
    pool.join();
  }
  std::vector<std::string> result;
  for (auto& f : found) {
    if (f) result.push_back(*f);
  }
  return result;
}

}  // namespace

std::optional<std::string> probe(const std::string& address, std::string_view kind) {
  const ProbeRule* rule = rule_for(kind);
  if (!rule) return std::nullopt;
  std::string service = "http://" + address + ":" + std::to_string(rule->port);
  try {
    if (!kobra::tcp_check(address, rule->port, PROBE_CONNECT_SECONDS)) return std::nullopt;
    FetchOptions options;
    options.timeout = PROBE_IDENTITY_SECONDS;
    if (accepted_by(kind, fetch_json(service + rule->path, options))) return service;
  } catch (const HttpStatusError& e) {
    if (kind == "prusalink" && e.status() == 401) return service;
  } catch (const std::exception&) {
    // Not a candidate, whatever the reason; a probe reports nothing.
  }
  return std::nullopt;
}

std::vector<std::string> discover_printers(std::string_view subnet_text, std::string_view kind) {
  bool ipv6 = false;
  kobra::Subnet subnet = kobra::parse_subnet(subnet_text, &ipv6);
  bool loopback = in_block(subnet.first(), 0x7F000000ul, 8) && in_block(subnet.last(), 0x7F000000ul, 8);
  if (ipv6 || subnet.prefix < 24 || !private_address(subnet.first()) ||
      !private_address(subnet.last()) || loopback) {
    throw ConnectorError(HOME_SUBNET_ONLY);
  }
  unsigned long first_host = subnet.prefix <= 30 ? subnet.first() + 1 : subnet.first();
  local_url(kobra::ipv4_text(first_host), kind);
  const ProbeRule* rule = rule_for(kind);
  if (!rule) throw PlainFailure("This printer kind cannot be searched for on a subnet.");

  if (kind == "anycubic-lan") {
    std::vector<unsigned long> hinted;
    for (const std::string& a : kobra::ssdp_candidates(subnet.text())) {
      if (auto v = parse_ipv4(a)) hinted.push_back(*v);
    }
    auto verified = probe_all(hinted, kind);
    if (!verified.empty()) return verified;
  }

  std::vector<unsigned long> hosts;
  if (subnet.prefix <= 30) {
    for (unsigned long a = subnet.first() + 1; a < subnet.last(); ++a) hosts.push_back(a);
  } else {
    for (unsigned long a = subnet.first(); a <= subnet.last(); ++a) hosts.push_back(a);
  }
  return probe_all(hosts, kind);
}

}  // namespace vx
