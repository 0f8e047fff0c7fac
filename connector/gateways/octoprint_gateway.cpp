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

UploadReceipt OctoPrintGateway::do_upload(const std::filesystem::path& file,
                                          const std::string& name, const SendingMark& sending) {
  // Handed over means possibly sent: even a refusal of the name counts.
  if (sending) sending();
  check_transfer_name(name);
  Json reply = multipart_upload(record_, "/api/files/local",
                                {{"select", "false"}, {"print", "false"}}, file, name, sending);
  const Json* path = reply_member(reply, "files.local.path");
  // OctoPrint's answer names the file but not its stored size.
  return {printer_path(path ? *path : Json()), std::nullopt};
}

std::optional<std::string> OctoPrintGateway::do_start(const std::string& path, const StartOptions&,
                                                      const SendingMark& sending) {
  require_ready();
  std::string target = printer_path(Json(path));
  if (sending) sending();
  Json command = Json::object();
  command["command"] = "select";
  command["print"] = true;
  try {
    request("/api/files/local/" + percent_encode(target, true), command);
  } catch (const HttpStatusError& e) {
    // 409: it began to print something else since the check above.
    if (e.status() == 409) throw PrinterBusyError(409);
    throw;
  }
  return std::nullopt;
}

void OctoPrintGateway::confirm_file(const std::string& path, std::optional<std::int64_t> bytes) {
  std::string target = printer_path(Json(path));
  confirm_listed_size("/api/files/local/" + percent_encode(target, true), "size", bytes);
}

}  // namespace vx

namespace vx {

std::optional<std::int64_t> OctoPrintGateway::free_space() {
  // The listing's own size grows with the files kept; only the local
  // storage's root is asked for.
  const Json listing = request("/api/files/local?recursive=false");
  return byte_count(reply_member(listing, "free"));
}

std::optional<ListedFile> OctoPrintGateway::listed_upload(const std::string& name) {
  return listed_at("/api/files/local/" + percent_encode(name, true), name, "path", "size");
}

std::optional<std::string> OctoPrintGateway::printing_file() {
  const Json job = request("/api/job");
  const Json* state = reply_member(job, "state");
  const Json* path = reply_member(job, "job.file.path");
  const Json* origin = reply_member(job, "job.file.origin");
  if (state == nullptr || !state->is_string() || path == nullptr || !path->is_string()) {
    return std::nullopt;
  }
  if (origin != nullptr &&
      (!origin->is_string() || origin->get_ref<const std::string&>() != "local")) {
    return std::nullopt;
  }
  const std::string& text = state->get_ref<const std::string&>();
  // OctoPrint's state words while a job runs ("Printing", "Pausing",
  // "Paused", "Resuming", "Finishing", "Printing from SD" is another
  // storage's); once it is done the job stays selected at 100 %.
  bool running = text == "Printing" || text == "Pausing" || text == "Paused" ||
                 text == "Resuming" || text == "Finishing" || text == "Starting";
  if (!running && text.rfind("Operational", 0) == 0) {
    const Json* done = reply_member(job, "progress.completion");
    running = done != nullptr && done->is_number() && done->get<double>() >= 100.0;
  }
  if (!running) return std::nullopt;
  return printer_path(*path);
}

}  // namespace vx
