// Trust in a Kobra X's TLS service: the printer's certificate fetched once
// at pairing (trust on first use), and the pinned client context of every
// later MQTT connection, which must meet that certificate again byte for
// byte before anything of MQTT is sent.
//
// Thread-safety: no shared state between calls; a PinnedContext serves one
// connection at a time.
#pragma once

#include "texts/sentence.h"

#include "core/errors.h"
#include "core/json.h"
#include "kobra_errors.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace vx::kobra {

using vx::KobraStatusError;

inline constexpr Sentence CERTIFICATE_CHANGED{SentenceId::kobra_certificate_changed};
inline constexpr Sentence TLS_FAILED{SentenceId::kobra_tls_failed};
inline constexpr Sentence PAIRING_STORE_UNREADABLE{SentenceId::kobra_pairing_store_unreadable};

// What a printer issues at LAN pairing, with the certificate pinned then;
// every MQTT session to it is built from these. All of it is secret: never
// logged, shown or put into a message.
struct Credentials {
  std::string device_id;  // the printer's name in every topic
  std::string username;   // the MQTT log-in
  std::string password;
  std::string devicecrt;           // PEM: the printer-issued client certificate
  std::string devicepk;            // PEM: its private key
  std::string server_certificate;  // PEM: the printer's own certificate, the pin
};

// The stored form: deviceId, username, password, devicecrt, devicepk and
// serverCertificate, in that order.
Json credentials_json(const Credentials& credentials);

// Credentials from their stored form. An absent member reads as empty text,
// which the session then refuses as it would a wrong one; a form that is
// not an object, or a member that is not text, fails with ConnectorError
// PAIRING_STORE_UNREADABLE.
Credentials credentials_from_json(const Json& stored);

// The printer's TLS certificate on port 9883 as PEM text (64-character
// lines, LF endings). Validates nothing and presents no client certificate;
// `limit` bounds the connection, and the handshake as a whole. Fails with
// NetworkError.
std::string enroll_certificate(const std::string& host,
                               std::chrono::milliseconds limit = std::chrono::seconds(8));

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

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Builds the pinned context from the credentials' client certificate and
// key and their pin. A pin that is not PEM fails with a ConnectorError; a
// certificate or key that OpenSSL refuses with a std::runtime_error that is
// not one.
PinnedContext tls_context(const Credentials& credentials);

// The SHA-256 fingerprint of the certificate's DER bytes (the bytes the pin
// compares) for people to compare: 64 upper-case hex digits in groups of
// four, separated by spaces. Fails as tls_context does for a pin that is not
// PEM.
std::string certificate_fingerprint(const std::string& pem);

// Time limits of an MQTT session to the printer.
struct SessionLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(8);  // TCP connection and TLS handshake
  std::chrono::milliseconds subscribe = std::chrono::seconds(8);  // log-in and subscription
};

}  // namespace vx::kobra
