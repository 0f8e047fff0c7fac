#include "kobra/kobra_upload.h"

#include "core/constants.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/random.h"
#include "core/rate_floor.h"
#include "core/tcp.h"
#include "core/text.h"
#include "core/url.h"
#include "kobra/kobra_services.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <cerrno>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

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
// An acknowledgement is small; a longer body is never taken for one, and the
// answer is read only one byte past that.
constexpr std::size_t MAX_ANSWER_BODY = 65536;
constexpr std::size_t MAX_ANSWER_HEAD = 65536;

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
    if (field.empty()) throw ConnectorError("The upload address has an empty query field.");
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos)
      throw ConnectorError("The upload address has a query field without a value.");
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
    throw ConnectorError("The port of the upload address could not be read as a number.");
  }
  long port = 0;
  for (char c : text) {
    port = port * 10 + (c - '0');
    if (port > 65535)
      throw ConnectorError("The port of the upload address is out of range 0-65535.");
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

// Any failure on the upload connection; it never leaves this unit, where it
// becomes UPLOAD_NOT_CONFIRMED.
struct Unconfirmed {};

#ifdef _WIN32
bool would_block() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}
bool interrupted() {
  return WSAGetLastError() == WSAEINTR;
}
long send_some(int socket, const char* data, std::size_t size) {
  return ::send(static_cast<SOCKET>(socket), data,
                static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
}
long receive_some(int socket, char* data, std::size_t size) {
  return ::recv(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
}
#else
bool would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}
bool interrupted() {
  return errno == EINTR;
}
// MSG_NOSIGNAL: a printer that hangs up mid-upload must not end the program.
long send_some(int socket, const char* data, std::size_t size) {
  return static_cast<long>(::send(socket, data, size, MSG_NOSIGNAL));
}
long receive_some(int socket, char* data, std::size_t size) {
  return static_cast<long>(::recv(socket, data, size, 0));
}
#endif

// Sends all of `data`, each wait bounded by `wait`; with a `floor`, every
// piece that leaves is counted against it.
void send_all(int socket, std::string_view data, std::chrono::milliseconds wait,
              RateFloorWatch* floor = nullptr) {
  while (!data.empty()) {
    long sent = send_some(socket, data.data(), data.size());
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      if (floor != nullptr && !floor->moved(RateFloorWatch::Clock::now(), sent)) {
        throw Unconfirmed{};
      }
    } else if (sent < 0 && interrupted()) {
      continue;
    } else if (sent < 0 && would_block()) {
      if (!wait_socket(socket, true, wait)) throw Unconfirmed{};
    } else {
      throw Unconfirmed{};
    }
  }
}

// The answer, read within `wait` as a whole (the printer may think a while
// once the file is in, but a printer that trickles its answer cannot hold
// the job) and never more than the limits above; "Connection: close" lets a
// body without a length end at the close.
class AnswerReader {
 public:
  using Clock = std::chrono::steady_clock;

  AnswerReader(int socket, std::chrono::milliseconds wait)
      : socket_(socket), until_(Clock::now() + wait) {}

  // The body of a 200 answer; anything else is Unconfirmed.
  std::string body_of_ok_answer() {
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (pending_.size() > MAX_ANSWER_HEAD || !fill()) throw Unconfirmed{};
    }
    std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);

    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.x 200 ..." with or without a reason.
    if (status_line.size() < 12 || status_line.rfind("HTTP/1.", 0) != 0 ||
        status_line.compare(8, 4, " 200") != 0 ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
      throw Unconfirmed{};
    }

    std::optional<std::string> length;
    std::optional<std::string> encoding;
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string_view line(head.data() + at, end - at);
      at = end + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) throw Unconfirmed{};
      std::string name = lower(trim(line.substr(0, colon)));
      std::string value = trim(line.substr(colon + 1));
      if (name == "content-length") {
        if (length && *length != value) throw Unconfirmed{};
        length = value;
      } else if (name == "transfer-encoding") {
        encoding = encoding ? *encoding + "," + value : value;
      }
    }

    if (encoding) {
      if (lower(*encoding) != "chunked") throw Unconfirmed{};
      return chunked_body();
    }
    if (length) {
      if (length->empty() || length->size() > 9 ||
          !std::all_of(length->begin(), length->end(),
                       [](char c) { return c >= '0' && c <= '9'; })) {
        throw Unconfirmed{};
      }
      std::size_t size = std::stoul(*length);
      if (size > MAX_ANSWER_BODY) throw Unconfirmed{};
      while (pending_.size() < size) {
        if (!fill()) throw Unconfirmed{};
      }
      return pending_.substr(0, size);
    }
    while (pending_.size() <= MAX_ANSWER_BODY) {
      if (!fill()) return pending_;
    }
    throw Unconfirmed{};
  }

 private:
  // Reads once more; false at the peer's orderly close.
  bool fill() {
    char buffer[16384];
    while (true) {
      long got = receive_some(socket_, buffer, sizeof buffer);
      if (got > 0) {
        pending_.append(buffer, static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0) return false;
      if (interrupted()) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - Clock::now());
      if (!would_block() || left <= std::chrono::milliseconds::zero() ||
          !wait_socket(socket_, false, left)) {
        throw Unconfirmed{};
      }
    }
  }

  std::string line() {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos) {
      if (pending_.size() > 1024 || !fill()) throw Unconfirmed{};
    }
    std::string text = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return text;
  }

  // A server may frame even a small answer in chunks; the decoded body is
  // held to the same limit as any other.
  std::string chunked_body() {
    std::string body;
    while (true) {
      std::string size_line = line();
      std::string digits = trim(size_line.substr(0, size_line.find(';')));
      if (digits.empty() || digits.size() > 8) throw Unconfirmed{};
      std::size_t size = 0;
      for (char c : digits) {
        int v = hex_value(c);
        if (v < 0) throw Unconfirmed{};
        size = size * 16 + static_cast<std::size_t>(v);
      }
      if (size == 0) return body;
      if (body.size() + size > MAX_ANSWER_BODY) throw Unconfirmed{};
      while (pending_.size() < size + 2) {
        if (!fill()) throw Unconfirmed{};
      }
      if (pending_.compare(size, 2, "\r\n") != 0) throw Unconfirmed{};
      body.append(pending_, 0, size);
      pending_.erase(0, size + 2);
    }
  }

  int socket_;
  Clock::time_point until_;
  std::string pending_;
};

std::string request_head(const UploadTarget& to, const std::string& boundary, std::uintmax_t size) {
  std::string head = "POST " + to.target + " HTTP/1.1\r\n";
  auto header = [&](const char* name, const std::string& value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  header("Host", to.host + ":" + std::to_string(HTTP_PORT));
  header("Accept-Encoding", "identity");
  header("Content-Type", "multipart/form-data; boundary=" + boundary);
  header("Content-Length", std::to_string(size + PREFIX_BYTES + SUFFIX_BYTES));
  header("X-File-Length", std::to_string(size));
  header("X-BBL-Client-Name", "Vorlantix");
  header("X-BBL-Client-Type", "slicer");
  header("X-BBL-Client-Version", "0.5.0");
  header("X-BBL-Device-ID", uuid4());
  header("X-BBL-Language", "en-US");
  header("X-BBL-OS-Type", "windows");
  header("X-BBL-OS-Version", "10");
  header("Connection", "close");
  head += "\r\n";
  return head;
}

std::string body_prefix(const std::string& boundary, const std::string& filename) {
  return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"filename\"\r\n" +
         "\r\n" + filename + "\r\n" + "--" + boundary + "\r\n" +
         "Content-Disposition: form-data; name=\"gcode\"; filename=\"" + filename + "\"\r\n" +
         "Content-Type: application/octet-stream\r\n" + "\r\n";
}

// Sends exactly `size` bytes of the file. A file that grew is caught before
// the piece that would pass `size` leaves, so bytes beyond the size the
// Content-Length promised never reach the printer; a file that shrank ends
// the upload before the closing boundary, so the printer cannot take the
// shorter file for a whole one. The file goes out no slower than every other
// transfer of the connector (core/rate_floor.h), so a printer that takes a
// byte now and then cannot hold it; each wait alone stays bounded by `wait`.
void send_file(int socket, const std::filesystem::path& file, std::uintmax_t size,
               std::chrono::milliseconds wait, const std::function<void(std::int64_t)>& sent) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Unconfirmed{};
  std::vector<char> piece(CHUNK_BYTES);
  std::uintmax_t total = 0;
  RateFloorWatch floor(RateFloor{}, RateFloorWatch::Clock::now());
  while (true) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    if (total + got > size) throw Unconfirmed{};
    total += got;
    send_all(socket, std::string_view(piece.data(), got), wait, &floor);
    if (sent) sent(static_cast<std::int64_t>(total));
    if (!in) break;
  }
  if (in.bad() || total != size) throw Unconfirmed{};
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
    throw ConnectorError(
        "The upload address contains characters that are not allowed in an address.");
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
  const UploadInfoReader& read_info = seams.read_info;
  const std::chrono::milliseconds wait = seams.wait;
  const auto& sending = seams.sending;
  const UploadSocketOpener& open_socket = seams.open_socket;
  const auto& sent = seams.sent;
  if (!is_job_file_name(filename, ".gcode")) throw ConnectorError(INVALID_TRANSFER_FILENAME);
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size < 1 || size > static_cast<std::uintmax_t>(MAX_BYTES)) {
    throw ConnectorError(INVALID_TRANSFER_SIZE);
  }
  StatusSnapshot snapshot =
      read_info ? read_info(base_url, credentials) : read_upload_info(base_url, credentials);
  const Json& reading = snapshot.reading;
  auto state = reading.find("jobState");
  if (state == reading.end() || *state != "idle") throw ConnectorError(WAIT_FOR_IDLE);
  UploadTarget to = upload_target(base_url, snapshot.upload_url);

  std::string boundary = "Vorlantix" + hex(secure_random(24));
  std::string head = request_head(to, boundary, size) + body_prefix(boundary, filename);
  std::string suffix = "\r\n--" + boundary + "--\r\n";

  // The connection closes when this function ends, on every path.
  std::optional<TcpConnection> connection;
  int socket = -1;
  try {
    if (open_socket) {
      socket = open_socket(to.host, HTTP_PORT, wait);
    } else {
      connection.emplace(to.host, HTTP_PORT, wait);
      socket = connection->native();
    }
  } catch (...) {
    throw ConnectorError(UPLOAD_NOT_CONFIRMED);
  }
  // Nothing has left yet, so a failure of the mark passes as it is.
  if (sending) sending();
  try {
    send_all(socket, head, wait);
    send_file(socket, file, size, wait, sent);
    send_all(socket, suffix, wait);
    std::string body = AnswerReader(socket, wait).body_of_ok_answer();
    if (!acknowledged(body)) throw Unconfirmed{};
  } catch (...) {
    // Whatever failed, the printer may hold all, part or none of the file.
    throw ConnectorError(UPLOAD_NOT_CONFIRMED);
  }
  return filename;
}

}  // namespace vx::kobra
