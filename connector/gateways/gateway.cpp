#include "gateway.h"

#include "core/constants.h"
#include "core/errors.h"
#include "core/pairing.h"
#include "core/settings.h"
#include "gateway_kinds.h"

namespace vx {
namespace {

// Text members of the record: absent and null read as empty; anything but
// text means the record was damaged.
std::string text_member(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return {};
  if (!it->is_string()) throw PlainFailure("Connection record member is not text.");
  return it->get<std::string>();
}

std::string record_kind(const Json& record) {
  if (!record.is_object()) throw PlainFailure("Connection record is not a JSON object.");
  std::string kind = text_member(record, "kind");
  // An unknown kind would otherwise fall through to the Moonraker branch and
  // talk to a printer as something it is not.
  if (!is_printer_kind(kind)) throw PlainFailure("Connection record names no printer kind.");
  return kind;
}

std::string record_url(const Json& record, const std::string& kind) {
  if (kind == "bambu-connect") return {};
  return local_url(text_member(record, "url"), kind);
}

std::filesystem::path record_directory(const Json& record) {
  std::string dir = text_member(record, "dataDir");
  return dir.empty() ? DATA_DIR : std::filesystem::path(dir);
}

Json parse_reply(const std::string& body) { return body.empty() ? Json::object() : parse_json(body); }

}  // namespace

Gateway::Gateway(const Json& record)
    : kind(record_kind(record)),
      url(record_url(record, kind)),
      key(text_member(record, "apiKey")),
      username(text_member(record, "username")),
      directory(record_directory(record)) {}

HttpRequest prusalink_request(const Gateway& gateway, const std::string& method,
                              const std::string& path) {
  HttpRequest request;
  request.method = method;
  request.url = gateway.url + path;
  request.timeout = 15;
  if (!gateway.username.empty()) {
    request.digest = DigestLogin{gateway.username, gateway.key};
  } else if (!gateway.key.empty()) {
    request.headers.emplace_back("X-Api-Key", gateway.key);
  }
  return request;
}

Json Gateway::request(const std::string& path, const std::optional<Json>& data) {
  if (kind == "prusalink") {
    HttpRequest request = prusalink_request(*this, data ? "POST" : "GET", path);
    if (data) {
      // PrusaLink takes this body as it is; a JSON content type is never
      // declared on this path.
      request.body = json_text(*data);
      request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    return parse_reply(http_read(request, REPLY_LIMIT, PRINTER_TOO_LARGE));
  }
  FetchOptions options;
  options.data = data;
  const bool kobra = kind == "anycubic-lan";
  if (!key.empty() && !kobra) options.headers.emplace_back("X-Api-Key", key);
  options.timeout = kobra ? 8 : 15;
  return fetch_json(url + path, options);
}

StatusPair Gateway::status() {
  if (kind == "bambu-connect") return bambu_status_branch(*this);
  if (kind == "prusalink") return prusalink_status_branch(*this);
  if (kind == "anycubic-lan") return kobra_status_branch(*this);
  if (kind == "octoprint") return octoprint_status_branch(*this);
  return moonraker_status_branch(*this);
}

std::string Gateway::upload(const std::filesystem::path& file, const std::string& name) {
  if (kind == "bambu-connect") return bambu_upload_branch(*this, file, name);
  if (kind == "anycubic-lan") return kobra_upload_branch(*this, file, name);
  if (kind == "prusalink") return prusalink_upload_branch(*this, file, name);
  if (kind == "octoprint") return octoprint_upload_branch(*this, file, name);
  return moonraker_upload_branch(*this, file, name);
}

std::optional<std::string> Gateway::start(const std::string& path, const StartOptions& options) {
  if (kind == "bambu-connect") return bambu_start_branch(*this, path, options);
  if (kind == "anycubic-lan") return kobra_start_branch(*this, path, options);
  if (kind == "prusalink") {
    prusalink_start_branch(*this, path);
  } else if (kind == "octoprint") {
    octoprint_start_branch(*this, path);
  } else {
    moonraker_start_branch(*this, path);
  }
  return std::nullopt;
}

// ---- helpers shared by the printer branches ----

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
  static constexpr std::string_view SUFFIX = ".gcode";
  bool ok = name.size() == 36 + SUFFIX.size() && name.compare(36, std::string::npos, SUFFIX) == 0;
  for (std::size_t i = 0; ok && i < 36; ++i) {
    char c = name[i];
    ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  }
  if (!ok) throw ConnectorError(INVALID_TRANSFER_NAME);
}

std::string printer_path(const Json& value) { return safe_path(value).get<std::string>(); }

void require_ready(Gateway& gateway) {
  if (gateway.status().state != "ready") throw ConnectorError(NOT_IDLE_AND_READY);
}

}  // namespace vx
