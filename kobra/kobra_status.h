// The Kobra X's LAN pairing, certificate pin and read-only status sessions.
//
// Pairing: `provision` proves to the printer that we read its identity
// service and receives MQTT credentials and a client certificate;
// `enroll_certificate` fetches the printer's own TLS certificate once, which
// every later connection must present again byte for byte (trust on first
// use). Status: `read_snapshot` opens one short MQTT session over the pinned
// channel, publishes the status queries, collects reports for a fixed window
// and keeps only the allow-listed readings (`telemetry`).
//
// Thread-safety: no shared state between calls; each call may run on any
// thread and blocks it for the session's bounded waits.
#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "kobra/kobra_lan.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace vx::kobra {

using vx::KobraStatusError;

inline constexpr const char* PRIVATE_ADDRESS_ONLY = "Use the printer\u2019s private IPv4 address.";
inline constexpr const char* INVALID_SERVICE_ADDRESS = "Invalid Kobra LAN service address.";
inline constexpr const char* INCOMPLETE_PAIRING_DATA =
    "The printer returned incomplete LAN pairing data.";
inline constexpr const char* INVALID_PAIRING_TOKEN = "Invalid LAN pairing token.";
inline constexpr const char* UNEXPECTED_ENDPOINT =
    "Unexpected LAN pairing endpoint; no credentials requested.";
inline constexpr const char* PAIRING_REJECTED = "The printer rejected LAN pairing.";
inline constexpr const char* CREDENTIALS_INVALID =
    "Could not validate the printer-issued LAN credentials.";
inline constexpr const char* CERTIFICATE_CHANGED =
    "Printer certificate changed. Verify the printer before pairing again.";
inline constexpr const char* TLS_FAILED = "Printer TLS validation failed. Stored trust was not changed.";
inline constexpr const char* STATUS_CONNECTION_FAILED =
    "Read-only printer status connection failed. Credentials are not shown.";
inline constexpr const char* STATUS_NOT_AUTHORIZED = "The printer did not authorize status access.";
inline constexpr const char* NO_FRESH_READINGS = "Authenticated, but no fresh status readings arrived.";

// The folder under the data folder that holds the sealed Kobra pairing store
// {"url": ..., "credentials": {...}} (read it with load_config).
inline constexpr const char* PAIRING_STORE_FOLDER = "kobra-readonly";

// The printer's host (dotted IPv4) from a LAN service address
// "http://<private IPv4>:18910"; anything else fails (KobraStatusError, or a
// ConnectorError in the parser's wording for a host or port that does not
// parse).
std::string host_for(std::string_view url);

// The member's text: a string, not empty, at most 32768 characters; else
// KobraStatusError INCOMPLETE_PAIRING_DATA.
std::string text_field(const Json& object, std::string_view name);

// LAN pairing: returns deviceId, username, password, devicecrt, devicepk
// (in that order) issued by the printer at `url`. `fetch` is called for
// "/info" and then once for the pairing request (POST, no body).
Json provision(const std::string& url, const JsonFetch& fetch = fetch_json);

// The printer's TLS certificate on port 9883 as PEM text (64-character
// lines, LF endings). Validates nothing and presents no client certificate;
// 8 s for the connection and for each wait of the handshake. Fails with
// NetworkError.
std::string enroll_certificate(const std::string& host, double seconds = 8);

// The TLS client context of every MQTT connection to a Kobra X: TLS 1.2 or
// newer, the printer-issued client certificate and key (from memory), no
// authority or host-name check, and instead the certificate pin: the
// printer's certificate must equal `expected` byte for byte (DER), compared
// in constant time during the handshake, so that nothing of MQTT (and no
// password) is sent to a printer with another certificate.
//
// Thread-safety: one connection at a time uses a context.
class PinnedContext {
 public:
  explicit PinnedContext(std::string expected_der);
  ~PinnedContext();
  PinnedContext(PinnedContext&&) noexcept;
  PinnedContext& operator=(PinnedContext&&) noexcept;

  const std::string& expected() const;
  SSL_CTX* native() const;
  // True once a handshake met a certificate other than the pin.
  bool pin_mismatch() const;

  // Runs the TLS handshake on a connected, non-blocking socket (each wait at
  // most `seconds`) and checks the pin. Fails with KobraStatusError
  // CERTIFICATE_CHANGED on a mismatch and NetworkError otherwise; returns
  // the finished TLS connection (an SSL*) for the caller to use and free.
  void* wrap_socket(int socket, double seconds = 8);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Builds the pinned context from the Kobra credentials (devicecrt, devicepk,
// serverCertificate). A pin that is not PEM fails with a ConnectorError; a
// certificate or key that OpenSSL refuses with a std::runtime_error that is
// not one.
PinnedContext tls_context(const Json& credentials);

// The allow-listed readings, in order.
struct NumberRule {
  const char* reading;
  std::vector<const char*> sources;
  double low;
  double high;
};
extern const std::vector<NumberRule> NUMBERS;

// Only the allow-listed readings of any report (nozzleC, bedC,
// nozzleTargetC, bedTargetC, progressPercent, jobState), searched down to
// five nested "data", "info", "status" or "tempature" members; the last
// value found wins. Never fails.
Json telemetry(const Json& payload);

// Time limits of an MQTT session to the printer, in seconds.
struct SessionLimits {
  double connect = 8;    // TCP connection and TLS handshake
  double subscribe = 8;  // log-in and subscription
};

struct StatusSnapshot {
  Json reading;                           // the telemetry reading with observedAt
  std::optional<std::string> upload_url;  // never shown or logged
};

// What a session's message handler keeps; separate from the session so that
// its rules can be checked without a printer.
class SnapshotCollector {
 public:
  explicit SnapshotCollector(bool want_upload_url) : want_upload_url_(want_upload_url) {}
  void consider(std::string_view topic, std::string_view payload, bool retained);
  const Json& readings() const { return readings_; }
  const std::optional<std::string>& upload_url() const { return upload_url_; }

 private:
  bool want_upload_url_;
  Json readings_ = Json::object();
  std::optional<std::string> upload_url_;
};

// One read-only session: connect, subscribe to every report of the printer,
// publish the "status" and "tempature" queries (and "info" when the upload
// address is wanted), collect for max(1, min(seconds, 8)) seconds.
// Failures are KobraStatusError with one of the sentences above, except the
// preparation's (address, pin text, client certificate), which pass as they
// are.
StatusSnapshot read_snapshot(const std::string& url, const Json& credentials, double seconds = 5,
                             bool want_upload_url = false, const SessionLimits& limits = {});

// The telemetry reading of one session.
Json read_status(const std::string& url, const Json& credentials, double seconds = 5,
                 const SessionLimits& limits = {});

// The status snapshot of one 5-second session with the upload address wanted.
StatusSnapshot read_upload_info(const std::string& url, const Json& credentials,
                                const SessionLimits& limits = {});

}  // namespace vx::kobra
