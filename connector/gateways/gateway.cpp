#include "gateway.h"

#include "core/addresses.h"
#include "core/errors.h"
#include "core/settings.h"
#include "core/text.h"
#include "gateway_kinds.h"
#include "kobra/kobra_start.h"

namespace vx {
namespace {

// Exactly the JSON integer `bytes`: a size of 1.0, true or "1" may come
// from a reply that describes something else.
bool lists_size(const Json* size, std::int64_t bytes) {
  if (size == nullptr || !is_integer(*size)) return false;
  if (size->is_number_unsigned()) {
    return bytes >= 0 && size->get<std::uint64_t>() == static_cast<std::uint64_t>(bytes);
  }
  return size->get<std::int64_t>() == bytes;
}

}  // namespace

void Gateway::confirm_file(const std::string&, std::optional<std::int64_t>) {}

FileNotIdentifiedError::FileNotIdentifiedError()
    : ConnectorError(FailureCode::file_not_identified, kobra::FILE_NOT_IDENTIFIED) {}

GatewayRecord gateway_record(const ConnectionRecord& record) {
  if (record.kind == nullptr) throw PlainFailure("Connection record names no printer kind.");
  GatewayRecord out;
  out.kind = record.kind;
  if (out.kind->has_address) out.url = local_url(record.url.value_or(""), out.kind->name);
  out.key = record.api_key.value_or("");
  out.username = record.username.value_or("");
  std::string dir = record.data_dir.value_or("");
  out.directory = dir.empty() ? DATA_DIR : std::filesystem::path(dir);
  return out;
}

std::unique_ptr<Gateway> make_gateway(const ConnectionRecord& record, const WallClock& clock) {
  GatewayRecord checked = gateway_record(record);
  switch (checked.kind->id) {
    case PrinterKindId::octoprint:
      return std::make_unique<OctoPrintGateway>(std::move(checked));
    case PrinterKindId::moonraker:
      return std::make_unique<MoonrakerGateway>(std::move(checked));
    case PrinterKindId::prusalink:
      return std::make_unique<PrusaLinkGateway>(std::move(checked));
    case PrinterKindId::bambu_connect:
      return std::make_unique<BambuGateway>(std::move(checked));
    case PrinterKindId::anycubic_lan:
      return std::make_unique<KobraGateway>(std::move(checked), clock);
  }
  throw PlainFailure("Connection record names no printer kind.");
}

StatusCheck check_status(Gateway& gateway) {
  StatusCheck check;
  try {
    check.pair = gateway.status();
    switch (check.pair.state) {
      case PrinterState::ready:
        check.outcome = StatusOutcome::ready;
        break;
      case PrinterState::busy:
        check.outcome = StatusOutcome::busy;
        break;
      case PrinterState::identified:
        check.outcome = StatusOutcome::identified;
        break;
      case PrinterState::error:
        check.outcome = StatusOutcome::failed;
        break;
    }
    return check;
  } catch (const StalePairingError& e) {
    check.outcome = StatusOutcome::stale_pairing;
    check.stale = e.line();
  } catch (const HttpStatusError& e) {
    check.http_status = e.status();
    const bool identity = dynamic_cast<const IdentityStatusError*>(&e) != nullptr;
    if (e.status() == 401 || e.status() == 403) {
      check.outcome = StatusOutcome::login_refused;
    } else if (!identity) {
      check.outcome = StatusOutcome::refused;
    } else {
      check.outcome =
          e.status() >= 500 ? StatusOutcome::identity_error : StatusOutcome::not_this_kind;
    }
  } catch (const NotHttpReplyError&) {
    check.outcome = StatusOutcome::not_this_kind;
  } catch (const TimedOutError&) {
    check.outcome = StatusOutcome::timed_out;
  } catch (const ConnectionDroppedError&) {
    check.outcome = StatusOutcome::dropped;
  } catch (const NetworkError&) {
    check.outcome = StatusOutcome::unreachable;
  } catch (const ConnectorError&) {
    // The kinds' own refusals: an identity reply of another service, a
    // reply that is no JSON, one too large to be theirs.
    check.outcome = StatusOutcome::not_this_kind;
  } catch (...) {
    check.outcome = StatusOutcome::failed;
  }
  check.pair = {PrinterState::error, ""};
  return check;
}

Json HttpGateway::do_request(const std::string& path, const std::optional<Json>& data) {
  FetchOptions options;
  options.data = data;
  // A printer whose service takes no key (the Kobra X) never receives one,
  // whatever the record holds.
  if (!record_.key.empty() && record_.kind->takes_key) {
    options.headers.emplace_back("X-Api-Key", record_.key);
  }
  options.timeout = std::chrono::seconds(record_.kind->lan_pairing ? 8 : 15);
  return fetch_json(record_.url + path, options);
}

Json HttpGateway::identity_request(const std::string& path) {
  try {
    return request(path);
  } catch (const HttpStatusError& e) {
    throw IdentityStatusError(e.status());
  }
}

void HttpGateway::require_ready() {
  if (status().state != PrinterState::ready) throw ConnectorError(NOT_IDLE_AND_READY);
}

void HttpGateway::confirm_listed_size(const std::string& endpoint, std::string_view member,
                                      std::optional<std::int64_t> bytes) {
  if (!bytes) throw FileNotIdentifiedError();
  Json details;
  try {
    details = request(endpoint);
  } catch (const HttpStatusError& error) {
    if (error.status() == 404) throw FileNotIdentifiedError();
    throw;
  }
  if (!lists_size(reply_member(details, member), *bytes)) {
    throw FileNotIdentifiedError();
  }
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '.' || c == '-' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += DIGITS[c >> 4];
      out += DIGITS[c & 0x0F];
    }
  }
  return out;
}

void check_transfer_name(const std::string& name) {
  if (!is_job_file_name(name, ".gcode")) throw ConnectorError(INVALID_TRANSFER_NAME);
}

std::string printer_path(const Json& value) {
  return safe_path(value).get<std::string>();
}

}  // namespace vx
