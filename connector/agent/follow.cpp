#include "follow.h"

#include "core/addresses.h"
#include "core/http.h"
#include "core/printer_kinds.h"
#include "core/stop_flag.h"
#include "core/url.h"
#include "gateways/ssdp.h"

#include <cstdlib>

namespace vx {
namespace {

// A discovery description is small; anything longer is not OctoPrint's.
constexpr std::chrono::seconds DESCRIPTION_WAIT{2};

std::string host_of(const std::string& url) {
  try {
    return split_url(url).host;
  } catch (const std::exception&) {
    return {};
  }
}

// A printer on this computer itself never moves, and nothing announces it
// to the home network: no question goes out for it.
bool on_this_computer(const std::string& host) {
  auto address = parse_ipv4(host);
  return !address || is_loopback_ipv4(*address);
}

bool same_subnet(const std::string& a, const std::string& b) {
  auto x = parse_ipv4(a);
  auto y = parse_ipv4(b);
  return x && y && (*x >> 8) == (*y >> 8);
}

std::string udn_identity(std::string udn) {
  if (udn.rfind("uuid:", 0) == 0) udn.erase(0, 5);
  return udn;
}

// The saved address with another host, normalised again: the port and path
// the user paired with stay.
std::optional<std::string> moved_url(const ConnectionRecord& record, const std::string& host) {
  try {
    UrlParts parts = split_url(record.url.value_or(""));
    std::string text = parts.scheme + "://" + host;
    if (!parts.port.empty()) text += ":" + parts.port;
    text += parts.path;
    return local_url(text, record.kind->name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The ".local" name asked again: the address the user named, so it needs no
// proof beyond the identity the record keeps (when it keeps one).
std::optional<MoveSearchResult> name_asked_again(const ConnectionRecord& record,
                                                 const std::string& saved_host) {
  if (!record.local_name || record.local_name->empty()) return std::nullopt;
  LocalName found;
  try {
    found = resolve_local_name(*record.local_name);
  } catch (const ConnectorError&) {
    return std::nullopt;
  }
  if (found.address == saved_host) return std::nullopt;
  auto url = moved_url(record, found.address);
  if (!url) return std::nullopt;
  MoveSearchResult result;
  const std::string identity = record.printer_identity.value_or("");
  FoundPrinter there;
  there.kind = record.kind->name;
  there.address = *url;
  there.host = found.address;
  if (identity.empty() || proves_identity(there, identity)) {
    result.moved_to = *url;
    result.shown = found.address;
  } else {
    result.candidate = found.address;
  }
  return result;
}

}  // namespace

void read_identity(ConnectionRecord& record) {
  if (record.kind == nullptr || service_type(record.kind->name) == nullptr) return;
  const std::string host = host_of(record.url.value_or(""));
  if (on_this_computer(host)) return;
  try {
    for (const FoundPrinter& f : announced_printers({record.kind->name})) {
      if (f.host != host) continue;
      std::string identity = f.identity();
      if (!identity.empty()) record.printer_identity = identity;
      std::string name = shown_name(f);
      if (!name.empty()) record.printer_name = name;
      return;
    }
  } catch (const StoppedError&) {
    throw;
  } catch (const std::exception&) {
    // Nothing announced is nothing kept; the pairing goes on.
  }
}

bool proves_identity(const FoundPrinter& found, std::string_view identity) {
  if (identity.empty()) return false;
  const PrinterKind* row = find_printer_kind(found.kind);
  if (row == nullptr) return false;
  switch (row->id) {
    case PrinterKindId::octoprint: {
      // A description the SSDP search already read from this very host is
      // the one read; otherwise ask for it once, without any key.
      if (found.ssdp && found.ssdp->address == found.host) {
        return udn_identity(found.ssdp->description.udn) == identity;
      }
      try {
        UrlParts parts = split_url(found.address);
        HttpRequest request;
        request.url = parts.scheme + "://" + parts.netloc + ssdp::OCTOPRINT_DESCRIPTION_PATH;
        request.timeout = DESCRIPTION_WAIT;
        auto description = ssdp::parse_description(
            http_read(request, ssdp::MAX_DESCRIPTION, "The description is too large."));
        return description && udn_identity(description->udn) == identity;
      } catch (const StoppedError&) {
        throw;
      } catch (const std::exception&) {
        return false;
      }
    }
    case PrinterKindId::moonraker:
      // Its announcement came from the host itself, with its instance uuid.
      return found.announced && found.identity() == identity;
    case PrinterKindId::prusalink:
    case PrinterKindId::anycubic_lan:
    case PrinterKindId::bambu_connect:
      return false;
  }
  return false;
}

MoveSearchResult search_moved_printer(const ConnectionRecord& record) {
  MoveSearchResult result;
  if (record.kind == nullptr || !record.kind->has_address) return result;
  const std::string saved_host = host_of(record.url.value_or(""));
  if (on_this_computer(saved_host)) return result;
  if (auto named = name_asked_again(record, saved_host)) {
    if (named->moved_to) return *named;
    result = *named;
  }
  if (service_type(record.kind->name) == nullptr) return result;
  const std::string identity = record.printer_identity.value_or("");
  for (const FoundPrinter& f : announced_printers({record.kind->name})) {
    if (f.host == saved_host) continue;
    if (!identity.empty() && f.identity() == identity && proves_identity(f, identity)) {
      result.moved_to = f.address;
      result.shown = f.host;
      result.candidate.reset();
      return result;
    }
    // A router hands out its new lease on the same subnet: a printer there
    // is the likelier one to name.
    if (!result.candidate ||
        (!same_subnet(*result.candidate, saved_host) && same_subnet(f.host, saved_host))) {
      result.candidate = f.host;
    }
  }
  return result;
}

Follower::Follower(FollowSeams seams) : seams_(std::move(seams)) {
  if (!seams_.search) seams_.search = search_moved_printer;
  if (!seams_.now) seams_.now = std::chrono::steady_clock::now;
}

std::optional<MoveSearchResult> Follower::after_check(const StatusCheck& check,
                                                      const ConnectionRecord& record) {
  // Only silence counts: a printer that answers, even with a refusal, is
  // still at its address.
  if (check.outcome != StatusOutcome::unreachable && check.outcome != StatusOutcome::timed_out) {
    failures_ = 0;
    return std::nullopt;
  }
  if (++failures_ < seams_.after_failures) return std::nullopt;
  const auto now = seams_.now();
  if (searched_at_ && now - *searched_at_ < seams_.every) return std::nullopt;
  searched_at_ = now;
  return seams_.search(record);
}

}  // namespace vx
