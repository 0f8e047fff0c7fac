// Moonraker (Klipper): readiness from Klipper's state, webhooks and print_stats,
// upload as a form into the gcodes root without printing, the file's size
// from its metadata, start by file name.
#include "core/errors.h"
#include "gateway_kinds.h"

namespace vx {
namespace {

bool text_is(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Klipper's state words other than "ready"; nothing for "ready" and for a
// word this connector does not know.
std::optional<FirmwareState> firmware_state(const Json* value) {
  if (text_is(value, "startup")) return FirmwareState::startup;
  if (text_is(value, "shutdown")) return FirmwareState::shutdown;
  if (text_is(value, "error")) return FirmwareState::error;
  if (text_is(value, "disconnected")) return FirmwareState::disconnected;
  return std::nullopt;
}

}  // namespace

bool MoonrakerGateway::identifies(const Json& info) {
  return is_set(reply_member(info, "result.moonraker_version"));
}

StatusPair MoonrakerGateway::status() {
  const Json info = identity_request("/server/info");
  if (!identifies(info)) {
    throw ConnectorError(NOT_MOONRAKER);
  }
  const std::string& device = record_.kind->device;
  // Moonraker answers for itself while Klipper is away or stopped; its
  // printer then takes no work, and the object query may not even exist.
  if (auto firmware = firmware_state(reply_member(info, "result.klippy_state"))) {
    return {PrinterState::busy, device, firmware};
  }
  Json query;
  try {
    query = request("/printer/objects/query?webhooks&print_stats");
  } catch (const HttpStatusError& e) {
    // 404 before Klipper first connected, 503 once it went away: it left
    // after the first answer.
    if (e.status() == 404 || e.status() == 503) {
      return {PrinterState::busy, device, FirmwareState::disconnected};
    }
    throw;
  }
  const Json* webhooks = reply_member(query, "result.status.webhooks.state");
  bool ready = text_is(webhooks, "ready");
  if (ready) {
    const Json* job = reply_member(query, "result.status.print_stats.state");
    ready = text_is(job, "standby") || text_is(job, "complete") || text_is(job, "cancelled");
  }
  return {ready ? PrinterState::ready : PrinterState::busy, device, firmware_state(webhooks)};
}

UploadReceipt MoonrakerGateway::do_upload(const std::filesystem::path& file,
                                          const std::string& name, const SendingMark& sending) {
  // Handed over means possibly sent: even a refusal of the name counts.
  if (sending) sending();
  check_transfer_name(name);
  Json reply = multipart_upload(record_, "/server/files/upload",
                                {{"root", "gcodes"}, {"print", "false"}}, file, name, sending);
  // Moonraker answers the upload with `item` at the top level; replies in
  // the JSON-RPC style wrap it in `result`, and then only that one counts.
  bool wrapped = reply.is_object() && reply.contains("result");
  const std::string item = wrapped ? "result.item." : "item.";
  const Json* path = reply_member(reply, item + "path");
  // The size it stored: with object processing on, Moonraker rewrites a
  // labelled slice as it takes it, and lists the rewritten file's size.
  return {printer_path(path ? *path : Json()), byte_count(reply_member(reply, item + "size"))};
}

std::optional<std::string> MoonrakerGateway::do_start(const std::string& path, const StartOptions&,
                                                      const SendingMark& sending) {
  require_ready();
  std::string target = printer_path(Json(path));
  if (sending) sending();
  request("/printer/print/start?filename=" + percent_encode(target, false), Json::object());
  return std::nullopt;
}

std::optional<std::int64_t> MoonrakerGateway::free_space() {
  // The gcodes root alone, without each file's metadata.
  const Json listing = request("/server/files/directory?path=gcodes&extended=false");
  return byte_count(reply_member(listing, "result.disk_usage.free"));
}

std::optional<ListedFile> MoonrakerGateway::listed_upload(const std::string& name) {
  return listed_at("/server/files/metadata?filename=" + percent_encode(name, false), name,
                   "result.filename", "result.size");
}

std::optional<std::string> MoonrakerGateway::printing_file() {
  const Json query = request("/printer/objects/query?print_stats");
  const Json* state = reply_member(query, "result.status.print_stats.state");
  const Json* name = reply_member(query, "result.status.print_stats.filename");
  // A job stays named once it is complete, until the next one.
  bool running =
      text_is(state, "printing") || text_is(state, "paused") || text_is(state, "complete");
  if (!running || name == nullptr || !name->is_string() ||
      name->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return printer_path(*name);
}

void MoonrakerGateway::confirm_file(const std::string& path, std::optional<std::int64_t> bytes) {
  std::string target = printer_path(Json(path));
  confirm_listed_size("/server/files/metadata?filename=" + percent_encode(target, false),
                      "result.size", bytes);
}

}  // namespace vx
