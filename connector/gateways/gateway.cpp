/*
 * Turns a stored connection record into a working gateway and holds helpers for the gateways'
 * requests, names and paths. The record is first flattened into a GatewayRecord, whose kind then
 * picks the class that takes it over by move. HttpGateway reads address, key and time limit from
 * that same record on every request.
 */
#include "gateway.h"

#include "core/addresses.h"
#include "core/errors.h"
#include "core/settings.h"
#include "core/text.h"
#include "gateway_kinds.h"

namespace vx {

GatewayRecord gateway_record(const ConnectionRecord& record) {
  if (record.kind == nullptr) throw PlainFailure("Connection record names no printer kind.");
  GatewayRecord out;
  out.kind = record.kind;
  // A kind without an address keeps an empty url, and whatever address the record holds is
  // ignored.
  if (out.kind->has_address) out.url = local_url(record.url.value_or(""), out.kind->name);
  out.key = record.api_key.value_or("");
  out.username = record.username.value_or("");
  std::string dir = record.data_dir.value_or("");
  // An absent folder and an empty one both mean DATA_DIR.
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
  // Reached only by an id that no case handles, so a new kind needs its own case above.
  throw PlainFailure("Connection record names no printer kind.");
}

Json HttpGateway::request(const std::string& path, const std::optional<Json>& data) {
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

void HttpGateway::require_ready() {
  // A failure thrown by status() itself passes through unchanged.
  if (status().state != PrinterState::ready) throw ConnectorError(NOT_IDLE_AND_READY);
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up shift to an index of 0 to 15, not a negative one: 0xC3
  // gives DIGITS[12] and DIGITS[3], hence "%C3".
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
  // The Bambu hand-off does not use this check; it tests for ".gcode.3mf" itself.
  if (!is_job_file_name(name, ".gcode")) throw ConnectorError(INVALID_TRANSFER_NAME);
}

std::string printer_path(const Json& value) {
  // Returns the text safe_path yields, which callers should use instead of the raw value.
  return safe_path(value).get<std::string>();
}

}  // namespace vx
