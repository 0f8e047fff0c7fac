/*
 * Looks for printers on a small home subnet in two ways and joins the results by host.
 * Announcements are gathered over mDNS and SSDP, while the scan connects to each host's probe port
 * and asks for a JSON reply that identifies the kind. A search runs from the subnet check through
 * the announcements and the scan to the merge, where an announced entry wins over a scanned one.
 * The caller's current StopFlag is passed to the threads started here, and a stopped search ends
 * in StoppedError, not in a partial list. The remaining functions replace a typed ".local" name by
 * an address and shorten names and addresses for display.
 */
#include "discovery.h"

#include "core/stop_flag.h"

#include "core/addresses.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/json.h"
#include "core/printer_kinds.h"
#include "core/tcp.h"
#include "core/text.h"
#include "core/url.h"
#include "gateway_kinds.h"
#include "kobra/kobra_lan.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vx {
namespace {

// The identity rule of the subnet search for each searchable kind: the same
// test its gateway's status check applies to the probed reply.
bool identifies(const PrinterKind& kind, const Json& reply) {
  switch (kind.id) {
    case PrinterKindId::octoprint:
      return OctoPrintGateway::identifies(reply);
    case PrinterKindId::moonraker:
      return MoonrakerGateway::identifies(reply);
    case PrinterKindId::prusalink:
      return PrusaLinkGateway::identifies(reply);
    case PrinterKindId::anycubic_lan:
      // The result is ignored, so a foreign reply can be refused here only by an exception, which
      // probe turns into "not a candidate".
      kobra::kobra_identity(reply);
      return true;
    case PrinterKindId::bambu_connect:
      return false;
  }
  return false;
}

// Null both for an unknown kind and for a known one whose probe_port is 0. probe then finds
// nothing, while discover_printers fails.
const PrinterKind* searchable(std::string_view kind) {
  const PrinterKind* row = find_printer_kind(kind);
  return row != nullptr && row->probe_port != 0 ? row : nullptr;
}

// Whatever shows the progress never ends the search.
void tell(const SearchProgressSink& progress, const SearchProgress& counts) {
  if (!progress) return;
  try {
    progress(counts);
  } catch (...) {
  }
}

// Probes the addresses in parallel but returns the services in the order of `addresses`, whichever
// probe ends first: task i writes slot i, and the empty slots are dropped at the end. No addresses
// give an empty result.
std::vector<std::string> probe_all(const std::vector<unsigned long>& addresses,
                                   std::string_view kind, const SearchProgressSink& progress) {
  std::vector<std::optional<std::string>> found(addresses.size());
  std::mutex mutex;
  // The last field is true in the reports sent while announcements are awaited, and false here,
  // where addresses are being counted.
  SearchProgress counts{0, addresses.size(), 0, false};
  tell(progress, counts);
  {
    // The caller's stop reaches every worker: an address not yet probed is
    // skipped, a probe in progress ends with its request.
    const StopFlag* stop = StopScope::current();
    // The tasks hold references to `found`, `counts` and `mutex`, so these are declared outside
    // the block and outlive the pool.
    boost::asio::thread_pool pool(PROBE_WORKERS);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      boost::asio::post(pool, [&, i] {
        if (stop != nullptr && stop->is_set()) return;
        // Makes the caller's flag the current one for this task, so that the requests inside probe
        // can see it.
        StopScope scope(stop);
        bool answered = false;
        // Written without the lock, since no two tasks share a slot and the vector is not resized.
        found[i] = probe(ipv4_text(addresses[i]), kind, &answered);
        // The lock also covers the call of the sink: reports do not overlap and `checked` rises by
        // one from report to report. A slow sink therefore holds up the other workers.
        std::lock_guard lock(mutex);
        ++counts.checked;
        if (answered) ++counts.answered;
        tell(progress, counts);
      });
    }
    // The slots may be read only after the join. The stop is tested after it too, so a list with
    // skipped addresses is not taken for a finished search.
    pool.join();
    if (stop != nullptr && stop->is_set()) throw StoppedError();
  }
  std::vector<std::string> result;
  for (auto& f : found) {
    if (f) result.push_back(*f);
  }
  return result;
}

}  // namespace

std::optional<std::string> probe(const std::string& address, std::string_view kind,
                                 bool* answered) {
  const PrinterKind* row = searchable(kind);
  if (!row) return std::nullopt;
  std::string service = "http://" + address + ":" + std::to_string(row->probe_port);
  try {
    // The bare connection comes first so that an address with nothing on the port costs at most
    // this wait, not the longer exchange of a request.
    if (!tcp_check(address, row->probe_port, PROBE_CONNECT_WAIT)) return std::nullopt;
    if (answered != nullptr) *answered = true;
    FetchOptions options;
    options.timeout = PROBE_IDENTITY_WAIT;
    if (identifies(*row, fetch_json(service + row->probe_path, options))) return service;
  } catch (const HttpStatusError& e) {
    // A PrusaLink that asks for its login has shown itself; no other service
    // on that port does.
    if (row->id == PrinterKindId::prusalink && e.status() == 401) return service;
  } catch (const std::exception&) {
    // Not a candidate, whatever the reason; a probe reports nothing.
  }
  return std::nullopt;
}

namespace {

// The subnet a search may scan, or a ConnectorError before anything is sent.
Subnet checked_subnet(std::string_view subnet_text, std::string_view kind) {
  bool ipv6 = false;
  Subnet subnet = parse_subnet(subnet_text, &ipv6);
  bool loopback = is_loopback_ipv4(subnet.first()) && is_loopback_ipv4(subnet.last());
  // A prefix of 24 or more bounds the scan to 256 addresses. Both ends must lie in special-purpose
  // ranges, and a loopback subnet is refused separately.
  if (ipv6 || subnet.prefix < 24 || !is_special_purpose_ipv4(subnet.first()) ||
      !is_special_purpose_ipv4(subnet.last()) || loopback) {
    throw ConnectorError(HOME_SUBNET_ONLY);
  }
  unsigned long first_host = subnet.prefix <= 30 ? subnet.first() + 1 : subnet.first();
  local_url(ipv4_text(first_host), kind);
  return subnet;
}

}  // namespace

std::vector<std::string> discover_printers(std::string_view subnet_text, std::string_view kind,
                                           const SearchProgressSink& progress) {
  // Must stay ahead of the SSDP search and the probes, so that a refused subnet causes no traffic.
  Subnet subnet = checked_subnet(subnet_text, kind);
  const PrinterKind* row = searchable(kind);
  if (!row) throw PlainFailure("This printer kind cannot be searched for on a subnet.");

  // A printer that answers the SSDP search is looked for there first.
  if (row->lan_pairing) {
    tell(progress, SearchProgress{0, 0, 0, true});
    std::vector<unsigned long> hinted;
    for (const std::string& a : kobra::ssdp_candidates(subnet.text())) {
      if (auto v = parse_ipv4(a)) hinted.push_back(*v);
    }
    if (StopScope::stopping()) throw StoppedError();
    // The SSDP answers are mere hints and go through the same identity test. One verified printer
    // is enough to skip the full scan; with none, the scan below still runs.
    auto verified = probe_all(hinted, kind, progress);
    if (!verified.empty()) return verified;
  }

  std::vector<unsigned long> hosts;
  if (subnet.prefix <= 30) {
    for (unsigned long a = subnet.first() + 1; a < subnet.last(); ++a) hosts.push_back(a);
  } else {
    for (unsigned long a = subnet.first(); a <= subnet.last(); ++a) hosts.push_back(a);
  }
  return probe_all(hosts, kind, progress);
}

// The uuid from the mDNS TXT record goes before the UDN from SSDP. The "uuid:" prefix is cut off,
// so "uuid:12ab" becomes "12ab" and both sources can yield the same text. Empty when neither
// source has an identity.
std::string FoundPrinter::identity() const {
  if (announced) {
    std::string uuid = announced->txt_value("uuid");
    if (!uuid.empty()) return uuid;
  }
  if (ssdp) {
    std::string udn = ssdp->description.udn;
    if (udn.rfind("uuid:", 0) == 0) udn.erase(0, 5);
    return udn;
  }
  return {};
}

// Null for an unknown kind as well as for one without an mDNS service here, so callers must test
// the result.
const char* service_type(std::string_view kind) {
  const PrinterKind* row = find_printer_kind(kind);
  if (row == nullptr) return nullptr;
  switch (row->id) {
    case PrinterKindId::octoprint:
      return mdns::OCTOPRINT_SERVICE;
    case PrinterKindId::moonraker:
      return mdns::MOONRAKER_SERVICE;
    case PrinterKindId::prusalink:
      return mdns::PRUSALINK_SERVICE;
    case PrinterKindId::anycubic_lan:
    case PrinterKindId::bambu_connect:
      return nullptr;
  }
  return nullptr;
}

namespace {

// The service address of an announcement, normalised as a typed one would
// be; nullopt when the rules refuse it.
std::optional<std::string> announced_address(const std::string& host, int port,
                                             const std::string& path, std::string_view kind) {
  std::string text = "http://" + host + ":" + std::to_string(port);
  // OctoPrint behind a reverse proxy announces the path it is served under.
  if (!path.empty() && path != "/" && path.front() == '/' && path.size() <= 200) text += path;
  try {
    return local_url(text, kind);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Cuts a final ".local" in any case: "octopi.local" becomes "octopi". A bare ".local" stays, so
// the label does not become empty.
std::string host_label(const std::string& host) {
  std::string name = host;
  if (name.size() > 6 && iequals(std::string_view(name).substr(name.size() - 6), ".local")) {
    name.resize(name.size() - 6);
  }
  return name;
}

}  // namespace

// Collects the answers for all kinds in one wait, then builds the entries kind by kind in the
// order of `kinds`. Unknown kinds are skipped.
std::vector<FoundPrinter> announced_printers(const std::vector<std::string>& kinds) {
  std::vector<const PrinterKind*> rows;
  std::vector<std::string> types;
  bool octoprint = false;
  for (const std::string& kind : kinds) {
    const PrinterKind* row = find_printer_kind(kind);
    if (row == nullptr) continue;
    rows.push_back(row);
    if (const char* type = service_type(kind)) types.emplace_back(type);
    if (row->id == PrinterKindId::octoprint) octoprint = true;
  }

  // Both searches wait for answers the same two and a half seconds, so they
  // wait side by side.
  const StopFlag* stop = StopScope::current();
  std::vector<ssdp::OctoPrintAnswer> described;
  std::vector<mdns::Service> services;
  {
    // Joins at the end of the block, also when browse throws. `described` is declared outside, so
    // it outlives the thread and is read only after the thread has finished writing.
    std::jthread ssdp_search;
    if (octoprint) {
      ssdp_search = std::jthread([&described, stop] {
        StopScope scope(stop);
        described = ssdp::find_octoprint();
      });
    }
    if (!types.empty()) services = mdns::browse(types);
  }
  if (stop != nullptr && stop->is_set()) throw StoppedError();

  std::vector<FoundPrinter> found;
  for (const PrinterKind* row : rows) {
    // Start of this kind's entries. Duplicates are looked for from here on, so the same address
    // may still appear under another kind.
    const std::size_t first = found.size();
    const char* type = service_type(row->name);
    for (const mdns::Service& service : services) {
      if (type == nullptr || !iequals(service.type, type)) continue;
      auto address =
          announced_address(service.address, service.port, service.txt_value("path"), row->name);
      if (!address) continue;
      bool seen = std::any_of(found.begin() + static_cast<std::ptrdiff_t>(first), found.end(),
                              [&](const FoundPrinter& f) { return f.address == *address; });
      if (seen) continue;
      FoundPrinter p;
      p.kind = row->name;
      p.address = *address;
      p.host = service.address;
      p.port = service.port;
      p.name = host_label(service.host);
      p.announced = service;
      found.push_back(std::move(p));
    }
    if (row->id != PrinterKindId::octoprint) continue;
    for (const ssdp::OctoPrintAnswer& answer : described) {
      auto same = std::find_if(found.begin() + static_cast<std::ptrdiff_t>(first), found.end(),
                               [&](const FoundPrinter& f) { return f.host == answer.address; });
      // Matched by host and not by port. An entry from mDNS keeps its address, port and name and
      // gains the description, whose UDN then serves identity() when the TXT record has no uuid.
      if (same != found.end()) {
        same->ssdp = answer;
        continue;
      }
      auto address = announced_address(answer.address, answer.port, "", row->name);
      if (!address) continue;
      FoundPrinter p;
      p.kind = row->name;
      p.address = *address;
      p.host = answer.address;
      p.port = answer.port;
      p.name = answer.description.friendly_name;
      p.ssdp = answer;
      found.push_back(std::move(p));
    }
  }
  return found;
}

std::vector<FoundPrinter> announced_with_identity(std::string_view kind,
                                                  std::string_view identity) {
  std::vector<FoundPrinter> same;
  // Printers without an identity return an empty text, so an empty search value would match all of
  // them.
  if (identity.empty()) return same;
  for (FoundPrinter& f : announced_printers({std::string(kind)})) {
    if (f.identity() == identity) same.push_back(std::move(f));
  }
  return same;
}

std::vector<FoundPrinter> merged_printers(const std::vector<FoundPrinter>& announced,
                                          const std::vector<std::string>& scanned,
                                          std::string_view kind) {
  const PrinterKind* row = find_printer_kind(kind);
  std::vector<FoundPrinter> merged;
  for (const FoundPrinter& f : announced) {
    if (f.kind == kind) merged.push_back(f);
  }
  for (const std::string& address : scanned) {
    UrlParts parts = split_url(address);
    bool seen = std::any_of(merged.begin(), merged.end(),
                            [&](const FoundPrinter& f) { return f.host == parts.host; });
    if (seen) continue;
    FoundPrinter p;
    p.kind = row != nullptr ? row->name : std::string(kind);
    p.address = address;
    p.host = parts.host;
    // An address without a port means the HTTP default.
    p.port = parts.port.empty() ? 80 : std::atoi(parts.port.c_str());
    merged.push_back(std::move(p));
  }
  return merged;
}

std::vector<FoundPrinter> find_printers(std::string_view subnet,
                                        const std::vector<std::string>& kinds,
                                        const SearchProgressSink& progress) {
  // Every kind is checked before the first wait, so a refusal comes at once and not after some
  // kinds have been searched.
  for (const std::string& kind : kinds) checked_subnet(subnet, kind);
  tell(progress, SearchProgress{0, 0, 0, true});
  const std::vector<FoundPrinter> announced = announced_printers(kinds);
  std::vector<FoundPrinter> found;
  for (const std::string& kind : kinds) {
    // The announcements are gathered once and filtered per kind, while the subnet is scanned anew
    // for each. A failing scan ends the whole search here, unlike in search_printers.
    for (FoundPrinter& f :
         merged_printers(announced, discover_printers(subnet, kind, progress), kind))
      found.push_back(std::move(f));
  }
  return found;
}

std::vector<FoundPrinter> search_printers(std::string_view subnet, std::string_view kind,
                                          const SearchProgressSink& progress) {
  tell(progress, SearchProgress{0, 0, 0, true});
  const std::vector<FoundPrinter> announced = announced_printers({std::string(kind)});
  std::vector<std::string> scanned;
  try {
    scanned = discover_printers(subnet, kind, progress);
  } catch (const ConnectorError&) {
    // Announcements do not depend on the subnet, so a refused subnet is passed on only when there
    // is nothing else to show. This is why they are gathered before discover_printers checks it.
    if (announced.empty()) throw;
  }
  return merged_printers(announced, scanned, kind);
}

// An address that cannot be split counts as having no local name. The scheme is added for
// split_url alone.
bool has_local_name(std::string_view typed) {
  std::string text = trim(typed);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  try {
    std::string host = split_url(text).host;
    return host.size() > 6 && host.substr(host.size() - 6) == ".local" && !parse_ipv4(host);
  } catch (const ConnectorError&) {
    return false;
  }
}

LocalName resolve_local_name(std::string_view typed) {
  std::string text = trim(typed);
  const bool scheme = text.find("://") != std::string::npos;
  UrlParts parts = split_url(scheme ? text : "http://" + text);
  std::vector<unsigned long> answered = mdns::resolve(parts.host);
  // Tested before the empty list, so that a stopped query is not reported as a name that was not
  // found.
  if (StopScope::stopping()) throw StoppedError();
  if (answered.empty()) throw ConnectorError(USE_LOCAL_IP.str() + " " + LOCAL_NAME_NOT_FOUND.str());
  // The first private address wins, since a name can resolve to several. Answers without a private
  // one get a message of their own.
  auto home = std::find_if(answered.begin(), answered.end(), is_private_ipv4);
  if (home == answered.end()) {
    throw ConnectorError(USE_LOCAL_IP.str() + " " + LOCAL_NAME_OFF_HOME.str());
  }
  LocalName found;
  found.name = parts.host;
  found.address = ipv4_text(*home);
  // The typed address again, its name replaced: scheme, login (local_url
  // refuses one), port and path stay as typed.
  auto at = text.find(parts.host, scheme ? text.find("://") + 3 : 0);
  if (at == std::string::npos) {
    // The host was typed in another case.
    std::string lowered = lower(text);
    // The position found in the lowered copy is used on `text` below, which needs lower() to keep
    // every byte in its place.
    at = lowered.find(parts.host, scheme ? lowered.find("://") + 3 : 0);
  }
  found.typed = text.substr(0, at) + found.address + text.substr(at + parts.host.size());
  return found;
}

std::string shown_name(const FoundPrinter& printer) {
  const PrinterKind* row = find_printer_kind(printer.kind);
  std::string name = trim(printer.name);
  if (row != nullptr) {
    const std::string prefix = std::string(row->device) + " instance on ";
    // The name must be longer than the prefix, so that something is left to show. With the device
    // text "OctoPrint", "OctoPrint instance on shop" becomes "shop".
    if (name.size() > prefix.size() &&
        iequals(std::string_view(name).substr(0, prefix.size()), prefix)) {
      name.erase(0, prefix.size());
    }
  }
  return name;
}

std::string shown_address(const FoundPrinter& printer) {
  const PrinterKind* row = find_printer_kind(printer.kind);
  // The port is left out when it is the kind's probe port or the kind has a service_port. An
  // unknown kind shows it in every case.
  if (row != nullptr && (printer.port == row->probe_port || row->service_port != 0)) {
    return printer.host;
  }
  return printer.host + ":" + std::to_string(printer.port);
}

}  // namespace vx
