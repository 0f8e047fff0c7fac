// OctoPrint: readiness from its printer flags, upload as a form to its local
// storage without selecting or printing, the file's size from its file
// information, start by select-and-print.
#include "core/errors.h"
#include "gateway_kinds.h"

namespace vx {
namespace {

bool exactly_true(const Json* value) {
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

bool OctoPrintGateway::identifies(const Json& version) {
  return is_set(reply_member(version, "api"));
}

StatusPair OctoPrintGateway::status() {
  if (!identifies(identity_request("/api/version"))) {
    throw ConnectorError(NOT_OCTOPRINT);
  }
  Json printer = request("/api/printer?exclude=temperature,sd");
  // Flags are read one after another and only as far as needed: a flag that
  // comes after the deciding one may be of any type.
  bool ready = exactly_true(reply_member(printer, "state.flags.operational")) &&
               exactly_true(reply_member(printer, "state.flags.ready"));
  for (const char* flag :
       {"printing", "paused", "cancelling", "pausing", "error", "closedOrError"}) {
    if (!ready) break;
    ready = !is_set(reply_member(printer, std::string("state.flags.") + flag));
  }
  return {ready ? PrinterState::ready : PrinterState::busy, record_.kind->device};
}

std::string OctoPrintGateway::do_upload(const std::filesystem::path& file, const std::string& name,
                                        const SendingMark& sending) {
  // Handed over means possibly sent: even a refusal of the name counts.
  if (sending) sending();
  check_transfer_name(name);
  Json reply = multipart_upload(record_, "/api/files/local",
                                {{"select", "false"}, {"print", "false"}}, file, name, sending);
  const Json* path = reply_member(reply, "files.local.path");
  return printer_path(path ? *path : Json());
}

std::optional<std::string> OctoPrintGateway::do_start(const std::string& path, const StartOptions&,
                                                      const SendingMark& sending) {
  require_ready();
  std::string target = printer_path(Json(path));
  if (sending) sending();
  Json command = Json::object();
  command["command"] = "select";
  command["print"] = true;
  request("/api/files/local/" + percent_encode(target, true), command);
  return std::nullopt;
}

void OctoPrintGateway::confirm_file(const std::string& path, std::optional<std::int64_t> bytes) {
  std::string target = printer_path(Json(path));
  confirm_listed_size("/api/files/local/" + percent_encode(target, true), "size", bytes);
}

}  // namespace vx
