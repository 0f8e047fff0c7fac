#include "http.h"

#include "constants.h"
#include "errors.h"
#include "handles.h"
#include "page_cache.h"
#include "stop_flag.h"
#include "text.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace vx {
namespace {

// Set only by the fuzz targets; empty in the program.
std::atomic<HttpTransport> replaced_transport{nullptr};

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl_slist_append returns the list's head: a new one for an empty list,
// else the same; on failure the list is left as it was.
void add_header(CurlList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) throw std::bad_alloc();
  if (!list) list.reset(head);
}

// A request body read by curl in pieces: from memory, or from a file between
// an optional prefix and suffix held in memory.
struct Source {
  const std::string* memory = nullptr;
  File file;
  // The pages read leave the cache behind the reading: curl holds what it
  // sends, and reads the file again after a rewind.
  std::optional<DropBehind> trail;
  std::string_view prefix;
  std::string_view suffix;
  curl_off_t file_size = 0;
  curl_off_t size = 0;
  curl_off_t offset = 0;
  // The file must end at file_size (HttpRequest::body_file_size); set once
  // it was found longer.
  bool exact_size = false;
  bool file_grew = false;
};

// State one exchange shares with curl's callbacks.
struct Exchange {
  Exchange(CURL* h, const BodySink& body_sink, const HttpRequest& request)
      : handle(h),
        sink(&body_sink),
        idle_limit(request.timeout),
        reply_limit(request.reply_total),
        floor(request.floor, std::chrono::steady_clock::now()),
        stop(StopScope::current()) {}

  CURL* handle;
  const BodySink* sink;
  Source source;
  bool status_checked = false;
  bool passing = false;  // the current reply is a 2xx and goes to the sink
  bool stopped = false;
  std::exception_ptr error;
  std::chrono::steady_clock::duration idle_limit;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  bool idle_expired = false;
  // The bound of the whole reply, and when the request had all gone.
  std::chrono::steady_clock::duration reply_limit;
  std::optional<std::chrono::steady_clock::time_point> request_gone;
  bool reply_expired = false;
  // The rate floor, and the bytes of both directions it has been told of.
  RateFloorWatch floor;
  curl_off_t floor_counted = 0;
  bool below_floor = false;  // a window fell short; the next byte decides
  bool too_slow = false;
  const StopFlag* stop;  // the calling thread's, read at the start and after request_ready
  bool stop_seen = false;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  const std::function<void(std::int64_t)>* file_sent = nullptr;
  curl_off_t file_reported = -1;
  // The current reply's headers, and whether they have all come.
  Headers headers;
  bool headers_done = false;
  const std::function<void(long, const Headers&)>* reply_started = nullptr;
  const std::function<void()>* request_ready = nullptr;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// One header line of the current reply: a status line starts a new reply, an
// empty line ends its headers (then its status and headers are told), any
// other line before that is a header. Lines after the end are trailers and
// count only towards the limit. False when the reply's listener failed.
bool take_header_line(Exchange& ex, std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    ex.status_checked = false;
    ex.headers.clear();
    ex.headers_done = false;
    return true;
  }
  if (ex.headers_done) return true;
  std::string_view text = trimmed(line);
  if (text.empty()) {
    ex.headers_done = true;
    long status = 0;
    curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || ex.reply_started == nullptr || !*ex.reply_started) return true;
    try {
      (*ex.reply_started)(status, ex.headers);
    } catch (...) {
      ex.error = std::current_exception();
      return false;
    }
    return true;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return true;  // a folded or broken line: not ours to read
  ex.headers.emplace_back(std::string(trimmed(text.substr(0, colon))),
                          std::string(trimmed(text.substr(colon + 1))));
  return true;
}

// Runs the request's listener once the connection stands; a failure it
// throws keeps the request from being sent.
int on_prerequest(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  try {
    (*ex->request_ready)();
  } catch (...) {
    ex->error = std::current_exception();
    return CURL_PREREQFUNC_ABORT;
  }
  ex->stop = StopScope::current();
  return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // Headers and trailers of every reply of the exchange (a Digest challenge
  // comes first) count together: endless trailer lines after a chunked body
  // would otherwise grow without end.
  ex->header_bytes += line.size();
  if (ex->header_bytes > HEADER_LIMIT) {
    ex->headers_too_large = true;
    return 0;
  }
  // Every status line starts a new reply (a Digest challenge comes first).
  if (!take_header_line(*ex, line)) return 0;
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->status_checked) {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    ex->passing = status >= 200 && status < 300;
    ex->status_checked = true;
  }
  if (!ex->passing) return n;  // bodies of refusals are discarded unread
  try {
    if (!(*ex->sink)(std::string_view(data, n))) {
      ex->stopped = true;
      return 0;
    }
  } catch (...) {
    ex->error = std::current_exception();
    return 0;
  }
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<Source*>(user);
  size_t room = size * count;
  size_t left = static_cast<size_t>(src->size - src->offset);
  size_t n = std::min(room, left);
  if (n == 0) return 0;
  if (src->memory) {
    std::copy_n(src->memory->data() + src->offset, n, buffer);
    src->offset += static_cast<curl_off_t>(n);
    return n;
  }
  const auto prefix = static_cast<curl_off_t>(src->prefix.size());
  size_t done = 0;
  while (done < n) {
    curl_off_t at = src->offset;
    size_t want = n - done;
    size_t got;
    if (at < prefix) {
      got = std::min(want, static_cast<size_t>(prefix - at));
      std::copy_n(src->prefix.data() + at, got, buffer + done);
    } else if (at < prefix + src->file_size) {
      got = std::fread(buffer + done, 1,
                       std::min(want, static_cast<size_t>(prefix + src->file_size - at)),
                       src->file.get());
      if (got == 0) return done > 0 ? done : CURL_READFUNC_ABORT;  // the file shrank under us
      src->trail->reached(at - prefix + static_cast<curl_off_t>(got));
    } else {
      curl_off_t in_suffix = at - prefix - src->file_size;
      if (src->exact_size && in_suffix == 0 &&
          (src->file_grew || std::fgetc(src->file.get()) != EOF)) {
        src->file_grew = true;  // the file grew under us
        return done > 0 ? done : CURL_READFUNC_ABORT;
      }
      got = std::min(want, src->suffix.size() - static_cast<size_t>(in_suffix));
      std::copy_n(src->suffix.data() + in_suffix, got, buffer + done);
    }
    done += got;
    src->offset += static_cast<curl_off_t>(got);
  }
  return done;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<Source*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > src->size) return CURL_SEEKFUNC_CANTSEEK;
  curl_off_t in_file = std::clamp<curl_off_t>(offset - static_cast<curl_off_t>(src->prefix.size()),
                                              0, src->file_size);
  if (src->file && std::fseek(src->file.get(), static_cast<long>(in_file), SEEK_SET) != 0) {
    return CURL_SEEKFUNC_FAIL;
  }
  if (src->trail) src->trail->rewound(in_file);
  src->offset = offset;
  return CURL_SEEKFUNC_OK;
}

// True while a body is on its way: the request's until it has all gone, the
// reply's once its first byte came.
bool body_moving(curl_off_t down, curl_off_t up_total, curl_off_t up) {
  return (up_total > 0 && up < up_total) || down > 0;
}

// Aborts when the thread's stop flag is set, when neither byte count has
// moved for the idle limit (the limit bounds each wait for data), when a body
// that keeps moving stays below the rate floor, and when the reply outlasts
// its own bound. Called at least about once a second, also while nothing
// moves.
//
// A window that falls short of the floor is judged by what follows it: a
// body that moves again is too slow, one that stays silent for the idle
// limit has stalled. The two end alike for most callers, but a stalled
// download is worth taking up again, and one that trickles is not.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t up_total, curl_off_t up) {
  auto* ex = static_cast<Exchange*>(user);
  auto now = std::chrono::steady_clock::now();
  if (ex->stop != nullptr && ex->stop->is_set()) {
    ex->stop_seen = true;
    return 1;
  }
  if (!body_moving(down, up_total, up)) {
    ex->floor.paused(now);
  } else if (!ex->floor.moved(now, down + up - ex->floor_counted)) {
    ex->below_floor = true;
  }
  ex->floor_counted = down + up;
  if (ex->reply_limit > std::chrono::steady_clock::duration::zero()) {
    if (!ex->request_gone && up >= ex->source.size) ex->request_gone = now;
    if (ex->request_gone && now - *ex->request_gone > ex->reply_limit) {
      ex->reply_expired = true;
      return 1;
    }
  }
  if (ex->file_sent != nullptr && *ex->file_sent) {
    // The bytes of the body on their way, less its prefix, up to the file's size.
    curl_off_t sent = std::clamp<curl_off_t>(up - static_cast<curl_off_t>(ex->source.prefix.size()),
                                             0, ex->source.file_size);
    if (sent != ex->file_reported) {
      ex->file_reported = sent;
      try {
        (*ex->file_sent)(static_cast<std::int64_t>(sent));
      } catch (...) {
      }
    }
  }
  if (down != ex->last_down || up != ex->last_up) {
    ex->last_down = down;
    ex->last_up = up;
    ex->last_progress = now;
    if (ex->below_floor) {
      ex->too_slow = true;
      return 1;
    }
    return 0;
  }
  if (now - ex->last_progress > ex->idle_limit) {
    ex->idle_expired = true;
    return 1;
  }
  return 0;
}

// True when curl reached the peer but could not read its answer as HTTP, as
// opposed to not reaching it at all (refused, timed out, no route).
bool answered_without_http(CURL* h, CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:  // no status line ("HTTP/0.9"), or an unknown version
    case CURLE_WEIRD_SERVER_REPLY:    // a status line or header that cannot be read
    case CURLE_GOT_NOTHING:           // hung up without a byte
      break;
    default:
      return false;
  }
  // An address of a refused scheme fails with the same code, but before any
  // connection is made.
  long connections = 0;
  return curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connections) == CURLE_OK && connections > 0;
}

void check_header_text(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos) {
    throw PlainFailure("A request header contains a line break.");
  }
}

template <typename T>
void set(CURL* h, CURLoption option, T value) {
  if (curl_easy_setopt(h, option, value) != CURLE_OK) {
    throw PlainFailure("The HTTP client refused an option.");
  }
}

// How every connection of the connector is made: the address, no proxy, no
// redirect followed, verified TLS of version 1.2 or later, and the time limit
// of the connection attempt.
void set_connection_options(CURL* h, const std::string& url, std::chrono::milliseconds connect) {
  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The program starts OpenSSL without a configuration file, so the lowest
  // version is set here rather than left to one.
  set(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#ifdef _WIN32
  // Windows has no CA bundle file: verify against the certificate store.
  set(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
}

// The options of every exchange: the connection's, the time limits, and the
// callbacks that share `ex`.
void set_exchange_options(CURL* h, const HttpRequest& request, Exchange& ex) {
  set_connection_options(h, request.url, request.timeout);
  if (request.total > std::chrono::milliseconds(0)) {
    set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total.count()));
  }
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(h, CURLOPT_XFERINFODATA, &ex);
  set(h, CURLOPT_HEADERFUNCTION, &on_header);
  set(h, CURLOPT_HEADERDATA, &ex);
  set(h, CURLOPT_WRITEFUNCTION, &on_body);
  set(h, CURLOPT_WRITEDATA, &ex);
  set(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (request.request_ready) {
    ex.request_ready = &request.request_ready;
    set(h, CURLOPT_PREREQFUNCTION, &on_prerequest);
    set(h, CURLOPT_PREREQDATA, &ex);
  }
}

// The request's own headers as curl sends them, in order; a name or value
// with a line break fails.
CurlList request_headers(const HttpRequest& request) {
  CurlList headers;
  for (const auto& [name, value] : request.headers) {
    check_header_text(name);
    check_header_text(value);
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    add_header(headers, line);
  }
  return headers;
}

// The body's source: the request's file between its prefix and suffix, or
// its text in memory (an empty one when it has neither).
void open_body(const HttpRequest& request, Exchange& ex) {
  static const std::string no_body;
  if (!request.body_file) {
    ex.source.memory = request.body ? &*request.body : &no_body;
    ex.source.size = static_cast<curl_off_t>(ex.source.memory->size());
    return;
  }
  ex.source.file = open_file(*request.body_file, "rb");
  if (ex.source.file == nullptr) throw PlainFailure("The file to send could not be opened.");
  ex.source.trail.emplace(ex.source.file.get(), DropBehind::Use::reading);
  std::error_code ec;
  std::uintmax_t size = 0;
  if (request.body_file_size) {
    size = *request.body_file_size;
    ex.source.exact_size = true;
  } else {
    size = std::filesystem::file_size(*request.body_file, ec);
  }
  if (ec) throw PlainFailure("The file to send could not be read.");
  ex.source.prefix = request.body_prefix;
  ex.source.suffix = request.body_suffix;
  ex.source.file_size = static_cast<curl_off_t>(size);
  ex.source.size =
      static_cast<curl_off_t>(request.body_prefix.size() + size + request.body_suffix.size());
  ex.file_sent = &request.file_sent;
}

// The request's method and, for a method that carries one, its body, with
// the headers that go with a body added to `headers`. POST, PUT and PATCH
// always carry a body, if only an empty one, so that the peer sees
// "Content-Length: 0" rather than guessing.
void set_method_and_body(CURL* h, const HttpRequest& request, Exchange& ex, CurlList& headers) {
  bool body_method =
      request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  bool has_body = request.body.has_value() || request.body_file.has_value() || body_method;
  if (!has_body) {
    if (request.method == "HEAD") {
      set(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return;
  }
  open_body(request, ex);
  set(h, CURLOPT_READFUNCTION, &on_read);
  set(h, CURLOPT_READDATA, &ex.source);
  set(h, CURLOPT_SEEKFUNCTION, &on_seek);
  set(h, CURLOPT_SEEKDATA, &ex.source);
  if (request.method == "POST") {
    set(h, CURLOPT_POST, 1L);
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, ex.source.size);
  } else {
    set(h, CURLOPT_UPLOAD, 1L);
    set(h, CURLOPT_INFILESIZE_LARGE, ex.source.size);
    if (request.method != "PUT") set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  add_header(headers, "Expect:");  // no 100-continue pause before large bodies
  bool has_content_type =
      std::any_of(request.headers.begin(), request.headers.end(),
                  [](const auto& header) { return iequals(header.first, "Content-Type"); });
  if (!has_content_type) add_header(headers, "Content-Type:");  // curl's default form type
}

// What a finished exchange comes to: its result, or the failure that ended
// it, judged from curl's code, the status and what the callbacks saw.
HttpResult exchange_result(CURL* h, CURLcode rc, const Exchange& ex) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (ex.stop_seen) throw StoppedError();
  if (ex.headers_too_large) throw ReplyTooLargeError(REPLY_TOO_LARGE);
  if (ex.stopped) return HttpResult{status, true, ex.headers};
  if (ex.idle_expired) throw TimedOutError("The connection timed out waiting for data.");
  if (ex.reply_expired) throw TimedOutError("The reply took too long.");
  if (ex.too_slow) throw TooSlowError();
  if (rc != CURLE_OK && (status == 0 || (status >= 200 && status < 300))) {
    if (answered_without_http(h, rc)) throw NotHttpReplyError(NOT_HTTP_REPLY);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TimedOutError(curl_easy_strerror(rc));
    if (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) {
      throw ConnectionDroppedError(curl_easy_strerror(rc));
    }
    throw NetworkError(curl_easy_strerror(rc));
  }
  char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  NoRedirect::check(status, location != nullptr ? location : "");
  if (status < 200 || status > 299) throw HttpStatusError(status);
  return HttpResult{status, false, ex.headers};
}

}  // namespace

void NoRedirect::check(long status, std::string_view location) {
  const bool redirect =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (redirect && !location.empty()) throw ConnectorError(REDIRECT_REFUSED);
}

Reach http_reach(const std::string& url, std::chrono::milliseconds limit) {
  curl_init_once();
  CurlEasy easy(curl_easy_init());
  CURL* h = easy.get();
  if (h == nullptr) throw PlainFailure("The HTTP client could not start.");
  set_connection_options(h, url, limit);
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  set(h, CURLOPT_CONNECT_ONLY, 1L);
  switch (curl_easy_perform(h)) {
    case CURLE_OK:
      return Reach::all;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Reach::name_not_found;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return Reach::no_connection;
    default:
      break;
  }
  // Any other failure once the peer's address was connected is the
  // handshake's.
  char* ip = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  return ip != nullptr && *ip != '\0' ? Reach::tls_failed : Reach::no_connection;
}

HttpTransport set_http_transport(HttpTransport transport) {
  return replaced_transport.exchange(transport);
}

HttpResult http_send(const HttpRequest& request, const BodySink& sink) {
  if (HttpTransport transport = replaced_transport.load()) return transport(request, sink);
  curl_init_once();
  CurlEasy easy(curl_easy_init());
  CURL* h = easy.get();
  if (h == nullptr) throw PlainFailure("The HTTP client could not start.");

  Exchange ex(h, sink, request);
  ex.reply_started = &request.reply_started;
  if (ex.stop != nullptr && ex.stop->is_set()) throw StoppedError();
  set_exchange_options(h, request, ex);
  CurlList headers = request_headers(request);
  set_method_and_body(h, request, ex, headers);
  if (request.exact_headers) {
    add_header(headers, "Accept:");
    add_header(headers, "User-Agent:");
  }
  if (headers) set(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.digest) {
    set(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    set(h, CURLOPT_USERNAME, request.digest->username.c_str());
    set(h, CURLOPT_PASSWORD, request.digest->password.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (ex.error) std::rethrow_exception(ex.error);
  return exchange_result(h, rc, ex);
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string(trimmed(value));
  }
  return std::nullopt;
}

std::string http_read(const HttpRequest& request, std::size_t limit, const std::string& too_large,
                      Headers* headers) {
  std::string body;
  HttpRequest bounded = request;
  if (bounded.total <= std::chrono::milliseconds(0)) bounded.total = bounded.timeout;
  try {
    HttpResult result = http_send(bounded, [&](std::string_view piece) {
      if (body.size() + piece.size() > limit) throw ReplyTooLargeError(too_large);
      body.append(piece);
      return true;
    });
    if (headers != nullptr) *headers = std::move(result.headers);
  } catch (const ReplyTooLargeError&) {
    throw ReplyTooLargeError(too_large);
  }
  return body;
}

Json fetch_json(const std::string& url, const FetchOptions& options) {
  Headers ignored;
  return fetch_json_with_headers(url, options, ignored);
}

Json fetch_json_with_headers(const std::string& url, const FetchOptions& options,
                             Headers& headers) {
  HttpRequest request;
  request.url = url;
  request.timeout = options.timeout;
  for (const auto& header : options.headers) {
    if (options.data && iequals(header.first, "Content-Type")) continue;
    request.headers.push_back(header);
  }
  if (options.data) {
    request.body = json_text(*options.data);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.method = options.method.value_or(options.data ? "POST" : "GET");
  std::string body = http_read(request, REPLY_LIMIT, REPLY_TOO_LARGE, &headers);
  if (body.empty()) return Json::object();
  return parse_json(body);
}

}  // namespace vx
