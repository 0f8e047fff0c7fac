// PrusaLink: identified by "prusa" anywhere in its version reply, readiness
// from the printer state, upload by PUT into the first writable storage
// without printing or overwriting, the file's size from a GET of it, start by
// POST to the file.
#include "core/constants.h"
#include "core/errors.h"
#include "gateway_kinds.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace vx {
namespace {

bool mentions_prusa(const std::string& text) {
  static constexpr std::string_view NEEDLE = "prusa";
  auto it = std::search(text.begin(), text.end(), NEEDLE.begin(), NEEDLE.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != text.end();
}

std::string trim_slashes(const std::string& text) {
  std::size_t first = text.find_first_not_of('/');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of('/') - first + 1);
}

Json parse_reply(const std::string& body) {
  return body.empty() ? Json::object() : parse_json(body);
}

}  // namespace

// Walks the reply with an explicit stack: a deeply nested reply from a
// misbehaving device must not exhaust the call stack.
bool PrusaLinkGateway::identifies(const Json& reply) {
  std::vector<const Json*> pending{&reply};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      if (mentions_prusa(node->get_ref<const std::string&>())) return true;
    } else if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) {
        if (mentions_prusa(it.key())) return true;
        pending.push_back(&it.value());
      }
    } else if (node->is_array()) {
      for (const Json& item : *node) pending.push_back(&item);
    }
  }
  return false;
}

HttpRequest PrusaLinkGateway::login_request(const std::string& method,
                                            const std::string& path) const {
  HttpRequest request;
  request.method = method;
  request.url = record_.url + path;
  request.timeout = answer_wait();
  if (!record_.username.empty()) {
    request.digest = DigestLogin{record_.username, record_.key};
  } else if (!record_.key.empty()) {
    request.headers.emplace_back("X-Api-Key", record_.key);
  }
  return request;
}

Json PrusaLinkGateway::do_request(const std::string& path, const std::optional<Json>& data) {
  HttpRequest request = login_request(data ? "POST" : "GET", path);
  if (data) {
    // PrusaLink takes this body as it is; a JSON content type is never
    // declared on this path.
    request.body = json_text(*data);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  return parse_reply(http_read(request, REPLY_LIMIT, PRINTER_TOO_LARGE));
}

StatusPair PrusaLinkGateway::status() {
  if (!identifies(identity_request("/api/version"))) {
    throw ConnectorError(NOT_PRUSALINK);
  }
  Json status = request("/api/v1/status");
  const Json* state = reply_member(status, "printer.state");
  bool ready = false;
  if (state && state->is_string()) {
    const auto& text = state->get_ref<const std::string&>();
    ready = text == "IDLE" || text == "READY" || text == "FINISHED" || text == "STOPPED";
  }
  return {ready ? PrinterState::ready : PrinterState::busy, record_.kind->device};
}

const Json* PrusaLinkGateway::upload_storage(const Json& storage) {
  const Json* list = reply_member(storage, "storage_list");
  if (list && !list->is_array()) throw PlainFailure("PrusaLink storage list is not a list.");
  if (list) {
    for (const Json& entry : *list) {
      if (!entry.is_object()) continue;
      const Json* available = reply_member(entry, "available");
      const Json* read_only = reply_member(entry, "read_only");
      const Json* path = reply_member(entry, "path");
      if (available && available->is_boolean() && available->get<bool>() && !is_set(read_only) &&
          path && path->is_string()) {
        return &entry;
      }
    }
  }
  throw ConnectorError(PRUSA_NO_STORAGE);
}

std::string PrusaLinkGateway::upload_target(const std::string& name) {
  // Read-only: which storage takes the file.
  const Json storage = request("/api/v1/storage");
  const Json& entry = *upload_storage(storage);
  const std::string root = trim_slashes(reply_member(entry, "path")->get<std::string>());
  return printer_path(Json(root + "/" + name));
}

UploadReceipt PrusaLinkGateway::do_upload(const std::filesystem::path& file,
                                          const std::string& name, const SendingMark& sending) {
  check_transfer_name(name);
  const std::string target = upload_target(name);

  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    throw PlainFailure("The file to upload cannot be read.");
  }
  HttpRequest put = login_request("PUT", "/api/v1/files/" + percent_encode(target, true));
  // G-code as PrusaLink's handlers expect it. The printer adapter for
  // MK3-class printers takes only this type and application/octet-stream,
  // and fails an octet-stream upload (it sniffs the file under its final
  // name before moving it there, answering 500 and leaving a hidden part
  // file behind); the firmware's own PrusaLink ignores the type.
  put.headers.emplace_back("Content-Type", "text/x.gcode");
  // Structured-field booleans: neither print after the upload nor replace a
  // file of the same name.
  put.headers.emplace_back("Print-After-Upload", "?0");
  put.headers.emplace_back("Overwrite", "?0");
  // The file streams from disk in pieces; a 250 MiB upload never sits in
  // memory.
  put.body_file = file;
  put.file_sent = [&sending](std::int64_t bytes) { sending.sent(bytes); };
  put.exact_headers = true;
  put.timeout = upload_wait();
  put.reply_total = put.timeout;
  // The storage query above changed nothing; this request may.
  if (sending) sending();
  HttpResult result;
  try {
    result = http_send(put, [](std::string_view) { return false; });
  } catch (const HttpStatusError& e) {
    // PrusaLink takes one upload at a time and answers another with 409,
    // storing nothing; our names are the job's own, so a file already
    // there is not what it means here.
    if (e.status() == 409) throw PrinterBusyError(409);
    throw;
  }
  if (result.status != 201) throw ConnectorError(PRUSA_FILE_NOT_CONFIRMED);
  return {target, std::nullopt};
}

std::optional<std::string> PrusaLinkGateway::do_start(const std::string& path, const StartOptions&,
                                                      const SendingMark& sending) {
  require_ready();
  std::string target = printer_path(Json(path));
  if (sending) sending();
  request("/api/v1/files/" + percent_encode(target, true), Json::object());
  return std::nullopt;
}

std::optional<std::int64_t> PrusaLinkGateway::free_space() {
  const Json storage = request("/api/v1/storage");
  if (auto free = byte_count(reply_member(*upload_storage(storage), "free_space"))) return free;
  // PrusaLink on a Pi reports its own storage's space with the printer.
  const Json printer = request("/api/printer");
  return byte_count(reply_member(printer, "storage.local.free_space"));
}

std::optional<ListedFile> PrusaLinkGateway::listed_upload(const std::string& name) {
  const std::string target = upload_target(name);
  return listed_at("/api/v1/files/" + percent_encode(target, true), target, "", "size");
}

std::optional<std::string> PrusaLinkGateway::printing_file() {
  // 204 with no body while there is no job: an empty object.
  const Json job = request("/api/v1/job");
  const Json* state = reply_member(job, "state");
  if (state == nullptr || !state->is_string()) return std::nullopt;
  const std::string& text = state->get_ref<const std::string&>();
  if (text != "PRINTING" && text != "PAUSED" && text != "FINISHED") return std::nullopt;
  const Json* folder = reply_member(job, "file.path");
  const Json* name = reply_member(job, "file.name");
  if (folder == nullptr || !folder->is_string() || name == nullptr || !name->is_string()) {
    return std::nullopt;
  }
  return printer_path(
      Json(trim_slashes(folder->get<std::string>()) + "/" + name->get<std::string>()));
}

void PrusaLinkGateway::confirm_file(const std::string& path, std::optional<std::int64_t> bytes) {
  std::string target = printer_path(Json(path));
  confirm_listed_size("/api/v1/files/" + percent_encode(target, true), "size", bytes);
}

}  // namespace vx
