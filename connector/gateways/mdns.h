// Asking the home network who is there by multicast DNS (DNS-SD): one-shot
// queries for a printer service type or a ".local" name, sent from an
// ephemeral port to 224.0.0.251:5353. A responder answers such a query by
// unicast to the port it came from, so the connector never binds 5353 and
// never listens for anything it did not ask.
//
// The parser takes any datagram from the network: it is strict and bounded
// (sizes, counts, label and name lengths, compression pointers that point
// backwards only) and gives nothing for a message it cannot read whole.
//
// Thread-safety: no shared state; every function may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::mdns {

inline constexpr const char* GROUP = "224.0.0.251";
inline constexpr unsigned short PORT = 5353;
// The largest message multicast DNS allows (jumbo frames included).
inline constexpr std::size_t MAX_MESSAGE = 9000;
// How long the answers to one search are taken: responders delay their
// answers by up to half a second, and a busy network more.
inline constexpr std::chrono::milliseconds ANSWER_WAIT{2500};

// The printer service types a search asks for.
inline constexpr const char* OCTOPRINT_SERVICE = "_octoprint._tcp.local";
inline constexpr const char* MOONRAKER_SERVICE = "_moonraker._tcp.local";
inline constexpr const char* PRUSALINK_SERVICE = "_prusalink._tcp.local";

enum class RecordType : std::uint16_t { a = 1, ptr = 12, txt = 16, aaaa = 28, srv = 33, any = 255 };

// A domain name as its labels, in the case they arrived in ("octopi",
// "local"). Labels may hold any byte, dots included.
using Name = std::vector<std::string>;

// "octopi.local" to its labels; nullopt for text that is no DNS name
// (empty labels, a label over 63 bytes, a name over 255).
std::optional<Name> name_from_text(std::string_view text);
// Labels joined with dots, as a person reads the name.
std::string name_text(const Name& name);
// DNS names compare without regard to ASCII case.
bool same_name(const Name& a, const Name& b);

struct Question {
  Name name;
  RecordType type = RecordType::a;
};

// One resource record of the kinds a search reads; others are skipped.
struct Record {
  Name name;
  RecordType type = RecordType::a;
  std::uint32_t ttl = 0;
  Name target;                     // ptr: the instance; srv: the host
  std::uint16_t port = 0;          // srv
  std::vector<std::string> texts;  // txt: its strings ("uuid=...")
  unsigned long address = 0;       // a: host order
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  // Answers, authority and additional records in one list: a search trusts
  // each the same (and checks every address it uses).
  std::vector<Record> records;
};

// A standard query for `questions` with `id`, asking for unicast answers.
std::string query_message(std::uint16_t id, const std::vector<Question>& questions);

// The message in `bytes`, or nullopt when it is not a whole, well-formed DNS
// message within the limits above. Never fails otherwise.
std::optional<Message> parse_message(std::string_view bytes);

// One announced service instance, read from the records of a search.
struct Service {
  std::string type;      // "_octoprint._tcp.local"
  std::string instance;  // the instance label: "OctoPrint instance on octopi"
  std::string host;      // the SRV target: "octopi.local"
  std::string address;   // IPv4 on the home network: "192.168.178.23"
  int port = 0;
  // TXT "key=value" pairs in order (keys lower-cased; a key without "="
  // has an empty value).
  std::vector<std::pair<std::string, std::string>> txt;

  // The TXT value of `key`, or "".
  std::string txt_value(std::string_view key) const;
};

// The instances of `type` that `records` describe completely (PTR, SRV and
// an A record of the SRV host), each with its first address that passes the
// home-network rule (private IPv4). An instance whose host has only
// link-local or public addresses is left out. In PTR order, without repeats.
std::vector<Service> services_from(const std::vector<Record>& records, std::string_view type);

// The IPv4 addresses `records` give for `name`, in order, without repeats,
// whatever network they are on.
std::vector<unsigned long> addresses_from(const std::vector<Record>& records, const Name& name);

// Asks every home-network interface of this computer for `types` and takes
// the answers for `wait`, asking again for the records of instances and
// hosts that did not come with the answers. Network trouble gives fewer
// services; never fails.
std::vector<Service> browse(const std::vector<std::string>& types,
                            std::chrono::milliseconds wait = ANSWER_WAIT);

// The IPv4 addresses answered for `name` (a ".local" name) within `wait`,
// on any network (the caller judges them). Never fails.
std::vector<unsigned long> resolve(std::string_view name,
                                   std::chrono::milliseconds wait = ANSWER_WAIT);

}  // namespace vx::mdns
