// The connector's one JSON request (fetch_json), the redirect policy
// (NoRedirect), and the general HTTP exchange over libcurl that every client of the
// connector is built on: no proxy whatever the environment says, no redirect
// ever followed, time limits per wait for data and for the whole exchange, a
// floor on the transfer rate while a body moves, bounded replies (headers and
// trailers included), streamed bodies in both directions, and an end within
// about a second once the calling thread's stop flag is set (StopScope).
//
// Thread-safety: every call builds its own curl handle and keeps no state;
// all functions may be called from any thread at once.
#pragma once

#include "texts/sentence.h"

#include "json.h"
#include "rate_floor.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

// Request headers in the order they are sent (after Host).
using Headers = std::vector<std::pair<std::string, std::string>>;

struct FetchOptions {
  std::optional<Json> data;  // sent as JSON text with Content-Type application/json
  Headers headers;           // extra request headers; never changed
  // The connection attempt, each wait for data, and the whole exchange, so
  // that a peer trickling a byte now and then cannot hold it.
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  std::optional<std::string> method;  // default GET, or POST with data
};

// The most header and trailer bytes a reply may carry in all; more fail as
// a reply too large.
inline constexpr std::size_t HEADER_LIMIT = std::size_t{64} * 1024;
inline constexpr Sentence REPLY_TOO_LARGE{SentenceId::core_reply_too_large};
// A redirect answer, which no peer of the connector's should give.
inline constexpr Sentence REDIRECT_REFUSED{SentenceId::core_redirect_refused};

// The sentence of NotHttpReplyError.
inline constexpr Sentence NOT_HTTP_REPLY{SentenceId::core_not_http_reply};

// The connector's JSON request. Fails with NetworkError (NotHttpReplyError
// for a peer that answers without HTTP), HttpStatusError, ConnectorError
// (a redirect refused by NoRedirect, REPLY_TOO_LARGE, not UTF-8) or
// MalformedJsonError. An empty body gives an empty object.
Json fetch_json(const std::string& url, const FetchOptions& options = {});

// fetch_json, with the reply's headers to `headers` (the service's Date, for
// one).
Json fetch_json_with_headers(const std::string& url, const FetchOptions& options, Headers& headers);

// The redirect policy of every HTTP client of the connector, decided here
// alone: no redirect is ever followed. `check` fails with ConnectorError "A
// redirect was refused. Check the configured address." for a redirect answer
// (301, 302, 303, 307 or 308) whose `location` names a new address; every
// other answer passes, a redirect status without a new address included (its
// status check refuses it as any other status outside 2xx).
struct NoRedirect {
  static void check(long status, std::string_view location);
};

struct DigestLogin {
  std::string username;
  std::string password;
};

// One HTTP exchange. HTTPS is always verified against the system's trusted
// authorities and the host name.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Suppress the headers curl would add by itself (Accept, Expect,
  // User-Agent), so that exactly Host and `headers` go out, in that order.
  bool exact_headers = false;
  std::optional<std::string> body;                 // body held in memory
  std::optional<std::filesystem::path> body_file;  // body streamed from a file in 1 MiB pieces
  // With body_file: the file's size when the caller measured it, which the
  // body then holds to exactly. A file found longer or shorter by the time
  // its bytes go out ends the exchange before body_suffix leaves, so that the
  // peer never takes a changed file for a whole one. Empty: the size when
  // the exchange starts, and a file that grows after that sends only as
  // much.
  std::optional<std::uintmax_t> body_file_size;
  // Sent right before and after body_file's content, so that a form can wrap
  // a streamed file; ignored without body_file.
  std::string body_prefix;
  std::string body_suffix;
  // Connect, and each wait for data: a body that stops moving altogether
  // for this long has stalled, which fails as a NetworkError that a caller
  // may take up again (never as too slow).
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  // The whole exchange, from its start; 0: bounded only by the waits and the
  // rate floor (streamed files of any size).
  std::chrono::milliseconds total{0};
  // The whole reply, from the moment the request has gone with all of its
  // body; 0: no bound of its own. For a streamed upload, which `total`
  // cannot bound, so that a peer trickling its answer cannot hold it.
  std::chrono::milliseconds reply_total{0};
  // Holds a body on its way, in either direction; a body that keeps moving
  // below it fails the exchange as too slow (TooSlowError), at its next
  // byte once a window has fallen short. A wait before the reply begins is
  // bounded by the timeouts alone (a printer may think a while after taking
  // a whole upload).
  RateFloor floor;
  std::optional<DigestLogin> digest;  // answer Digest challenges with this login
  // With body_file: told how many bytes of the file have gone out so far, as
  // they go (never throws; runs inside the transfer).
  std::function<void(std::int64_t)> file_sent;
  // Called each time a connection stands (its TLS handshake included),
  // right before a request goes out on it: up to then nothing of the request
  // has reached the peer (a Digest login sends two). A failure it throws
  // ends the exchange with nothing of that request sent and passes out of
  // http_send. The calling thread's stop scope is read again after it, so
  // that a scope it opens (a StopScope of nullptr that shields a request on
  // its way) counts for the rest of the exchange.
  std::function<void()> request_ready;
  // Told each reply's status and headers once they have all arrived, before
  // any of its body reaches the sink (a Digest challenge comes first, then
  // the answer). A failure it throws ends the exchange and passes out of
  // http_send.
  std::function<void(long status, const Headers& headers)> reply_started;
};

// Receives the body of a 2xx reply piece by piece; returning false stops the
// transfer (http_send then returns with `stopped` set).
using BodySink = std::function<bool(std::string_view piece)>;

struct HttpResult {
  long status = 0;
  bool stopped = false;  // the sink asked to stop reading
  Headers headers;       // of the final reply, in the order they came
};

// The value of the first header called `name` (in any letter case), with
// the spaces around it trimmed; nullopt when there is none.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// Sends `request` and hands a 2xx reply's body to `sink`. A redirect answer
// fails through NoRedirect, any other status outside 2xx with HttpStatusError
// (its body is discarded), a connection or time-limit failure with
// NetworkError (TimedOutError for the time limits, ConnectionDroppedError
// for a connection the peer broke off, TooSlowError for a body below the
// rate floor), an answer that is no HTTP reply at all with
// NotHttpReplyError, headers and trailers over HEADER_LIMIT with
// ConnectorError REPLY_TOO_LARGE, and the thread's stop flag with
// StoppedError.
HttpResult http_send(const HttpRequest& request, const BodySink& sink);

// The exchange beneath http_send: it carries out `request` with http_send's
// contract (a 2xx body to `sink`, the same failures). The real one is
// libcurl's.
using HttpTransport = HttpResult (*)(const HttpRequest& request, const BodySink& sink);

// Replaces the transport of every later http_send of the process (nullptr:
// libcurl again) and returns the one before. Only the fuzz targets (fuzz/)
// use it, to replay their input as the peers' replies without a socket;
// tests talk to real loopback servers. Set it before the first request and
// never while one runs.
HttpTransport set_http_transport(HttpTransport transport);

// How far a connection to an address gets: its host's name, a TCP
// connection, and for https the TLS handshake against the system's trusted
// authorities and the host name.
enum class Reach {
  name_not_found,  // the host's name was not found
  no_connection,   // no connection opened (refused, unreachable, timed out)
  tls_failed,      // the handshake failed or the certificate is not trusted
  all,             // connected (and, for https, with verified TLS)
};

// Goes as far as the handshake with `url`'s host and no further: nothing of
// HTTP is sent. As every exchange: no proxy, verified TLS; `limit` bounds it
// as a whole.
Reach http_reach(const std::string& url, std::chrono::milliseconds limit);

// Sends `request` and returns a 2xx reply's body, read at most once and never
// beyond `limit` + 1 bytes. More than `limit` bytes (or headers over
// HEADER_LIMIT) fail with ConnectorError `too_large`. A JSON-sized exchange:
// without a `total` of its own, `timeout` bounds it as a whole. `headers`,
// when given, receives the reply's headers.
std::string http_read(const HttpRequest& request, std::size_t limit, const std::string& too_large,
                      Headers* headers = nullptr);

}  // namespace vx
