// Finding printer services, so that the user can pick an address instead of
// typing it: first the printers that announce themselves to the home network
// (multicast DNS, and SSDP for OctoPrint), which needs no subnet, then the
// services of one kind on a small home subnet; and looking up a ".local"
// name typed as the address. Only identity requests go out (never a key or
// password), and nothing moves, heats or prints.
//
// Thread-safety: no shared state; a search runs its own worker pools and
// returns when every probe has finished.
#pragma once

#include "texts/sentence.h"

#include "mdns.h"
#include "ssdp.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// The subnet a search offers first: the most common home subnet.
inline constexpr const char* DEFAULT_SUBNET = "192.168.1.0/24";
inline constexpr Sentence DISCOVERY_FAILED{SentenceId::gateways_discovery_failed};
inline constexpr Sentence HOME_SUBNET_ONLY{SentenceId::gateways_home_subnet_only};
// Why a ".local" name typed as the address could not be used; each follows
// the address rule's own sentence (USE_LOCAL_IP).
inline constexpr Sentence LOCAL_NAME_NOT_FOUND{SentenceId::gateways_local_name_not_found};
inline constexpr Sentence LOCAL_NAME_OFF_HOME{SentenceId::gateways_local_name_off_home};
// "%1 is at %2.": the name and the address it was found at.
inline constexpr Sentence LOCAL_NAME_FOUND{SentenceId::gateways_local_name_found};

// Workers of one pass, and the limits of one probe.
inline constexpr int PROBE_WORKERS = 16;
inline constexpr std::chrono::milliseconds PROBE_CONNECT_WAIT{350};
inline constexpr std::chrono::seconds PROBE_IDENTITY_WAIT{1};

// "http://<IPv4>:<port>" of `address` when the service there is of `kind`
// ("octoprint", "moonraker", "prusalink", "anycubic-lan"); never fails.
// `answered` (when given) is set when the address accepted a connection on
// the kind's port, whatever it then said.
std::optional<std::string> probe(const std::string& address, std::string_view kind,
                                 bool* answered = nullptr);

// How far a search has come: `checked` of `total` addresses of the current
// pass probed, `answered` of them accepted a connection. `announcing` is set
// while a Kobra X search waits for printers to announce themselves (SSDP);
// then nothing is counted yet.
struct SearchProgress {
  std::size_t checked = 0;
  std::size_t total = 0;
  std::size_t answered = 0;
  bool announcing = false;
  bool operator==(const SearchProgress&) const = default;
};
// Called from the search's worker threads, one call at a time, with counts
// that only grow within a pass.
using SearchProgressSink = std::function<void(const SearchProgress&)>;

// The service addresses of `kind` found on `subnet` (/24 or smaller, private
// IPv4), in address order. A Kobra X is first looked for with one SSDP
// search; only when no hinted address verifies is every address probed.
// Fails with ConnectorError for a refused subnet and with PlainFailure for a
// kind that cannot be searched for.
std::vector<std::string> discover_printers(std::string_view subnet, std::string_view kind,
                                           const SearchProgressSink& progress = {});

// A printer a search found. `address` is what picking it puts into the
// address field (a service address local_url accepts); the rest is what the
// printer said of itself, so that a later search can ask "is this the same
// printer?" by its identity instead of its address.
struct FoundPrinter {
  std::string kind;     // "octoprint", "moonraker", "prusalink", "anycubic-lan"
  std::string address;  // "http://192.168.178.23:80"
  std::string host;     // IPv4 of the printer: "192.168.178.23"
  int port = 0;
  // What the printer calls itself ("octopi"); empty when only the subnet
  // scan found it.
  std::string name;
  // Its multicast DNS announcement (TXT uuid, version, path), and
  // OctoPrint's own SSDP description (UDN).
  std::optional<mdns::Service> announced;
  std::optional<ssdp::OctoPrintAnswer> ssdp;

  // The identity the printer announced without any key: OctoPrint's and
  // Moonraker's TXT "uuid", else OctoPrint's SSDP UDN without "uuid:";
  // empty when it announced none.
  std::string identity() const;
};

// The multicast DNS service type of `kind`, or nullptr for a kind that does
// not announce itself that way.
const char* service_type(std::string_view kind);

// The printers of `kinds` that announce themselves to this computer's home
// network: one DNS-SD query for the kinds' service types, and when OctoPrint
// is among them an SSDP search beside it. Needs no subnet. Answers from or
// for addresses off the home network are left out. In the order of `kinds`,
// each kind's printers in the order found. Never fails; a stop of the
// calling thread ends it early (StoppedError).
std::vector<FoundPrinter> announced_printers(const std::vector<std::string>& kinds);

// The announced printers of `kind` that give `identity` (FoundPrinter::
// identity): where a printer that moved to another address is now. None for
// an empty identity. Read without any key, as every announcement is.
std::vector<FoundPrinter> announced_with_identity(std::string_view kind, std::string_view identity);

// The announced printers of `kind` first (in the order found), then the
// subnet scan's addresses that none of them has, each once.
std::vector<FoundPrinter> merged_printers(const std::vector<FoundPrinter>& announced,
                                          const std::vector<std::string>& scanned,
                                          std::string_view kind);

// The announced printers of `kinds`, then for each kind the scan of `subnet`
// as discover_printers does it, merged. A subnet the scan refuses fails
// before anything is sent.
std::vector<FoundPrinter> find_printers(std::string_view subnet,
                                        const std::vector<std::string>& kinds,
                                        const SearchProgressSink& progress = {});

// The window's search for `kind`: the announced printers, then the scan of
// `subnet` merged in. The announced ones are found whatever the subnet
// says, so a subnet the scan refuses fails only when none announced itself.
std::vector<FoundPrinter> search_printers(std::string_view subnet, std::string_view kind,
                                          const SearchProgressSink& progress = {});

// True when the host of a typed address is a name ending in ".local".
bool has_local_name(std::string_view typed);

// A typed address whose ".local" host was looked up.
struct LocalName {
  std::string name;     // "octopi.local", lower case
  std::string address;  // the IPv4 address it gave: "192.168.178.23"
  std::string typed;    // the typed address with the name replaced by it
};

// Looks the ".local" host of `typed` up by a multicast DNS query of the
// connector's own (never the system's resolver) and returns the typed
// address on its first home-network (private IPv4) address. A name that
// nothing answers for, or that gives only addresses off the home network,
// fails with ConnectorError: USE_LOCAL_IP followed by the reason.
LocalName resolve_local_name(std::string_view typed);

// The name for the list: what the printer calls itself, without the
// "<Device> instance on " its software puts before the host's name.
std::string shown_name(const FoundPrinter& printer);

// The address as the list shows it: the IPv4 address, with ":<port>" when
// it is not the kind's usual port.
std::string shown_address(const FoundPrinter& printer);

}  // namespace vx
