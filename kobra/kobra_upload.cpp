#include "kobra/kobra_upload.h"

#include "core/constants.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "core/url.h"
#include "kobra/kobra_services.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace vx::kobra {
namespace {

// The parts of the upload address the request is built from, and the token
// field's shape. The boundary is always 57 characters and the file name 42,
// so the multipart frame around the file has a fixed length.
constexpr const char* UPLOAD_PATH = "/gcode_upload";
constexpr std::size_t MAX_ADVERTISED_CHARS = 2048;
constexpr std::size_t MAX_TOKEN_CHARS = 512;
constexpr std::size_t PREFIX_BYTES = 360;
constexpr std::size_t SUFFIX_BYTES = 65;
// An acknowledgement is small; a longer body is never taken for one.
constexpr std::size_t MAX_ANSWER_BODY = 65536;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XY" a byte; a "%" without two hex digits
// stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The strict reading of a query: "&"-separated fields, each with "=", none
// empty; fields with an empty value are dropped. The wording never quotes the
// field, since the query carries the printer's token.
std::multimap<std::string, std::string> parse_query(std::string_view query) {
  std::multimap<std::string, std::string> fields;
  if (query.empty()) return fields;
  std::size_t start = 0;
  while (true) {
    std::size_t end = query.find('&', start);
    std::string_view field = query.substr(start, end == std::string_view::npos ? end : end - start);
    if (field.empty()) throw ConnectorError(UPLOAD_QUERY_EMPTY_FIELD);
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) throw ConnectorError(UPLOAD_QUERY_NO_VALUE);
    std::string value = form_decode(field.substr(eq + 1));
    if (!value.empty()) fields.emplace(form_decode(field.substr(0, eq)), std::move(value));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

// Whole decimal numbers only; leading zeros are allowed, a sign is not.
long read_port(const std::string& text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw ConnectorError(UPLOAD_PORT_NOT_NUMBER);
  }
  long port = 0;
  for (char c : text) {
    port = port * 10 + (c - '0');
    if (port > 65535) throw ConnectorError(UPLOAD_PORT_OUT_OF_RANGE);
  }
  return port;
}

bool token_shaped(const std::string& value) {
  return !value.empty() && value.size() <= MAX_TOKEN_CHARS &&
         std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

// The request's headers after Host, which the HTTP layer writes first
// ("<host>:18910", the upload service's port being no default).
Headers request_headers(const std::string& boundary, std::uintmax_t size) {
  return {
      {"Accept-Encoding", "identity"},
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
      {"Content-Length", std::to_string(size + PREFIX_BYTES + SUFFIX_BYTES)},
      {"X-File-Length", std::to_string(size)},
      {"X-BBL-Client-Name", "Vorlantix"},
      {"X-BBL-Client-Type", "slicer"},
      {"X-BBL-Client-Version", "0.5.0"},
      {"X-BBL-Device-ID", uuid4()},
      {"X-BBL-Language", "en-US"},
      {"X-BBL-OS-Type", "windows"},
      {"X-BBL-OS-Version", "10"},
      {"Connection", "close"},
  };
}

std::string body_prefix(const std::string& boundary, const std::string& filename) {
  return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"filename\"\r\n" +
         "\r\n" + filename + "\r\n" + "--" + boundary + "\r\n" +
         "Content-Disposition: form-data; name=\"gcode\"; filename=\"" + filename + "\"\r\n" +
         "Content-Type: application/octet-stream\r\n" + "\r\n";
}

bool acknowledged(const std::string& body) {
  Json answer = parse_json(body);
  if (!answer.is_object()) return false;
  auto code = answer.find("code");
  return code != answer.end() && is_integer(*code) && *code == 200;
}

}  // namespace

UploadTarget upload_target(const std::string& base_url,
                           const std::optional<std::string>& advertised) {
  std::string host = host_for(base_url);
  if (!advertised || utf8_length(*advertised) > MAX_ADVERTISED_CHARS) {
    throw ConnectorError(NO_UPLOAD_SERVICE);
  }
  const std::string& address = *advertised;
  // The path and query go onto the request line exactly as advertised, so
  // a blank, a control character or a non-ASCII byte in them could split
  // or corrupt the request; such an address is not taken apart at all.
  if (std::any_of(address.begin(), address.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b >= 0x7F;
      })) {
    throw ConnectorError(UPLOAD_ADDRESS_CHARACTERS);
  }
  UrlParts parts = split_url(address);
  auto fields = parse_query(parts.query);

  auto mismatch = [] { return ConnectorError(UPLOAD_SERVICE_MISMATCH); };
  if (parts.scheme != "http") throw mismatch();
  if (parts.host != host) throw mismatch();
  if (parts.port.empty() || read_port(parts.port) != HTTP_PORT) throw mismatch();
  if (!parts.username.empty() || !parts.password.empty()) throw mismatch();
  if (!parts.fragment.empty()) throw mismatch();
  if (parts.path != UPLOAD_PATH) throw mismatch();
  if (fields.size() != 1 || fields.begin()->first != "s") throw mismatch();
  if (!token_shaped(fields.begin()->second)) throw mismatch();
  return {host, parts.path + "?" + parts.query};
}

std::string upload_file(const std::string& base_url, const Credentials& credentials,
                        const std::filesystem::path& file, const std::string& filename,
                        const UploadSeams& seams) {
  if (!is_job_file_name(filename, ".gcode")) throw ConnectorError(INVALID_TRANSFER_FILENAME);
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size < 1 || size > static_cast<std::uintmax_t>(MAX_BYTES)) {
    throw ConnectorError(INVALID_TRANSFER_SIZE);
  }
  StatusSnapshot snapshot = seams.read_info ? seams.read_info(base_url, credentials)
                                            : read_upload_info(base_url, credentials);
  const Json& reading = snapshot.reading;
  auto state = reading.find("jobState");
  // A report without a job state says nothing of a print: not idle, but
  // not known to be busy either.
  if (state == reading.end()) throw ConnectorError(WAIT_FOR_IDLE);
  if (*state != "idle") throw ConnectorError(FailureCode::printer_busy, WAIT_FOR_IDLE);
  UploadTarget to = upload_target(base_url, snapshot.upload_url);

  std::string boundary = "Vorlantix" + hex(secure_random(24));
  HttpRequest request;
  request.method = "POST";
  request.url = "http://" + to.host + ":" + std::to_string(HTTP_PORT) + to.target;
  request.headers = request_headers(boundary, size);
  request.exact_headers = true;
  request.body_file = file;
  // The size measured before the status read: Content-Length promised it.
  request.body_file_size = size;
  request.body_prefix = body_prefix(boundary, filename);
  request.body_suffix = "\r\n--" + boundary + "--\r\n";
  // Each wait, and the answer as a whole once the file is in: the printer
  // may think a while, but one that trickles its answer cannot hold the job.
  // The rate floor is the HTTP layer's, as for every transfer.
  request.timeout = seams.wait;
  request.reply_total = seams.wait;
  request.file_sent = seams.sent;
  // The mark runs once the connection stands, before the first byte
  // leaves; its own failure passes as it is, since nothing was sent.
  bool marking = false;
  bool marked = false;
  request.request_ready = [&] {
    marking = true;
    if (seams.sending) seams.sending();
    marked = true;
  };

  std::string answer;
  try {
    HttpResult result = http_send(request, [&](std::string_view piece) {
      if (answer.size() + piece.size() > MAX_ANSWER_BODY) return false;
      answer.append(piece);
      return true;
    });
    if (result.status != 200 || result.stopped || !acknowledged(answer)) {
      throw ConnectorError(UPLOAD_NOT_CONFIRMED);
    }
  } catch (const std::exception&) {
    if (marking && !marked) throw;
    // Whatever failed, the printer may hold all, part or none of the file.
    throw ConnectorError(UPLOAD_NOT_CONFIRMED);
  }
  return filename;
}

}  // namespace vx::kobra
