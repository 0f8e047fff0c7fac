#include "discovery.h"

#include "core/stop_flag.h"

#include "core/addresses.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/json.h"
#include "core/printer_kinds.h"
#include "core/tcp.h"
#include "gateway_kinds.h"
#include "kobra/kobra_lan.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>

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
      kobra::kobra_identity(reply);
      return true;
    case PrinterKindId::bambu_connect:
      return false;
  }
  return false;
}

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

std::vector<std::string> probe_all(const std::vector<unsigned long>& addresses,
                                   std::string_view kind, const SearchProgressSink& progress) {
  std::vector<std::optional<std::string>> found(addresses.size());
  std::mutex mutex;
  SearchProgress counts{0, addresses.size(), 0, false};
  tell(progress, counts);
  {
    // The caller's stop reaches every worker: an address not yet probed is
    // skipped, a probe in progress ends with its request.
    const StopFlag* stop = StopScope::current();
    boost::asio::thread_pool pool(PROBE_WORKERS);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      boost::asio::post(pool, [&, i] {
        if (stop != nullptr && stop->is_set()) return;
        StopScope scope(stop);
        bool answered = false;
        found[i] = probe(ipv4_text(addresses[i]), kind, &answered);
        std::lock_guard lock(mutex);
        ++counts.checked;
        if (answered) ++counts.answered;
        tell(progress, counts);
      });
    }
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

std::vector<std::string> discover_printers(std::string_view subnet_text, std::string_view kind,
                                           const SearchProgressSink& progress) {
  bool ipv6 = false;
  Subnet subnet = parse_subnet(subnet_text, &ipv6);
  bool loopback = is_loopback_ipv4(subnet.first()) && is_loopback_ipv4(subnet.last());
  if (ipv6 || subnet.prefix < 24 || !is_special_purpose_ipv4(subnet.first()) ||
      !is_special_purpose_ipv4(subnet.last()) || loopback) {
    throw ConnectorError(HOME_SUBNET_ONLY);
  }
  unsigned long first_host = subnet.prefix <= 30 ? subnet.first() + 1 : subnet.first();
  local_url(ipv4_text(first_host), kind);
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

}  // namespace vx
