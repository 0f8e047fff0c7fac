// Where the connector may send anything: the home-network rules for the
// addresses people type and printers report, IPv4 numbers and subnets, the
// printer service address (local_url) and the printer file path
// (safe_path). Every layer judges addresses through these and nothing else.
//
// Thread-safety: no state; any thread may call these at once.
#pragma once

#include "texts/sentence.h"

#include "json.h"

#include <optional>
#include <string>
#include <string_view>

namespace vx {

inline constexpr Sentence SUBNET_REFUSED{SentenceId::core_subnet_refused};
inline constexpr Sentence NOT_A_NETWORK{SentenceId::core_not_a_network};
// Refusals of a printer's local address (local_url), and of a file path a
// printer answered with (safe_path).
inline constexpr Sentence ADDRESS_WITH_LOGIN{SentenceId::core_address_with_login};
inline constexpr Sentence USE_LOCAL_IP{SentenceId::core_use_local_ip};
inline constexpr Sentence USE_HOME_ADDRESS{SentenceId::core_use_home_address};
inline constexpr Sentence USE_IPV4{SentenceId::core_use_ipv4};
inline constexpr Sentence INVALID_SERVICE_PATH{SentenceId::core_invalid_service_path};
inline constexpr Sentence INVALID_FILE_PATH{SentenceId::core_invalid_file_path};

// Strict dotted-decimal IPv4 (four parts 0-255, no leading zeros) to a host
// order number, or nullopt.
std::optional<unsigned long> parse_ipv4(std::string_view text);

// Dotted-decimal text of a host-order IPv4 address.
std::string ipv4_text(unsigned long address);

// True for an IPv6 literal (no zone).
bool is_ipv6_literal(std::string_view text);

// True when `address` lies in `block`/`prefix` (host order).
bool in_block(unsigned long address, unsigned long block, int prefix);

// The home networks: 10/8, 172.16/12 and 192.168/16.
bool is_private_ipv4(unsigned long address);

// 127/8.
bool is_loopback_ipv4(unsigned long address);

// Unique local (fc00::/7) or loopback (::1) IPv6; false for anything that is
// not an IPv6 literal.
bool is_home_ipv6(std::string_view text);

// Any special-purpose IPv4 block that is not globally reachable (private,
// loopback, link-local, shared, documentation, benchmarking, reserved...).
bool is_special_purpose_ipv4(unsigned long address);

// An IPv4 network with host bits cleared.
struct Subnet {
  unsigned long network = 0;  // host order
  int prefix = 32;
  unsigned long first() const { return network; }
  unsigned long last() const;
  bool contains(unsigned long address) const { return address >= first() && address <= last(); }
  std::string text() const;  // "192.168.1.0/24"
};

// "a.b.c.d/n" (host bits may be set) or a bare address (a /32). Text that is
// not a network fails with a ConnectorError in the parser's wording. With
// `is_ipv6`, an IPv6 network is reported there instead of failing (and an
// empty Subnet returned).
Subnet parse_subnet(std::string_view text, bool* is_ipv6 = nullptr);

// Accepts only an IPv4 network of /24 or smaller inside the home networks;
// else ConnectorError SUBNET_REFUSED.
Subnet private_subnet(std::string_view text);

// Turns a typed printer address into the base address of its service, or
// fails with a ConnectorError. Only literal IP addresses on the home network
// or this computer pass. A kind with a fixed service port takes only an IPv4
// address and gets "http://<address>:<port>".
std::string local_url(std::string_view value, std::string_view kind);

// Returns `value` unchanged when it is a plain relative printer file path,
// else fails with ConnectorError "The printer returned an invalid file path.".
const Json& safe_path(const Json& value);

}  // namespace vx
