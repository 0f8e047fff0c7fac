#include "kobra/kobra_trust.h"

#include "core/digest.h"
#include "core/handles.h"
#include "core/random.h"
#include "core/tcp.h"
#include "core/text.h"
#include "kobra/kobra_services.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace vx::kobra {
namespace {

// Reports the oldest queued OpenSSL error and clears the rest, so that leftovers are not blamed on
// a later call. An empty queue gives the fallback text.
std::string openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// The handshake of a non-blocking SSL within `limit` as a whole, so that a
// printer that trickles its part cannot hold it. True when done.
bool handshake(SSL* ssl, int socket, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int rc = SSL_connect(ssl);
    if (rc == 1) return true;
    int error = SSL_get_error(ssl, rc);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    if (error == SSL_ERROR_WANT_READ) {
      if (!wait_socket(socket, false, left)) return false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!wait_socket(socket, true, left)) return false;
    } else {
      return false;
    }
  }
}

// Supplies no pass phrase. With a null callback OpenSSL would prompt on the terminal for an
// encrypted key and block the program.
int no_pass_phrase(char*, int, int, void*) {
  return 0;
}

}  // namespace

std::string enroll_certificate(const std::string& host, std::chrono::milliseconds limit) {
  TcpConnection connection(host, MQTT_PORT, limit);
  SslContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw NetworkError(openssl_error("TLS is not available."));
  // The callback below is a plain function pointer and cannot capture, so it receives this struct
  // by address; the struct has to live until the handshake is over.
  struct Captured {
    X509* leaf = nullptr;
  } captured;
  // Keep the leaf, accept anything: this fetch only learns the certificate
  // that every later connection is compared with.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(
      ctx.get(),
      [](X509_STORE_CTX* store, void* arg) -> int {
        auto* c = static_cast<Captured*>(arg);
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        // The store only lends its pointer, so an extra reference keeps the certificate alive
        // after the handshake. The check for an earlier leaf prevents a second call from losing
        // the first reference.
        if (leaf && !c->leaf && X509_up_ref(leaf) == 1) c->leaf = leaf;
        return 1;
      },
      &captured);
  Ssl ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), connection.native()) != 1) {
    throw NetworkError(openssl_error("TLS is not available."));
  }
  bool done = handshake(ssl.get(), connection.native(), limit);
  // Takes over the reference from the callback even when the handshake failed, so it is released
  // on every path from here.
  Certificate leaf(captured.leaf);
  ERR_clear_error();
  // OpenSSL does not allow a shutdown on a connection whose handshake has not completed.
  if (done) SSL_shutdown(ssl.get());
  // A printer that insists on a client certificate ends the handshake after
  // it has shown its own; the certificate is all this fetch needs.
  if (!leaf) throw NetworkError("The TLS handshake with the printer failed.");
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), leaf.get()) != 1) {
    throw NetworkError(openssl_error("The printer certificate could not be written."));
  }
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Lives on the heap because the SSL_CTX holds its address as the callback argument. Moving a
// PinnedContext, as when tls_context returns one, leaves that address valid.
struct PinnedContext::State {
  SslContext ctx;
  std::string expected;
  std::atomic<bool> mismatch{false};
};

namespace {

// Replaces OpenSSL's own chain verification. Returning 0 aborts the handshake; a missing
// certificate or a failed encoding counts as a mismatch too.
int verify_pin(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<PinnedContext::State*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  bool same = false;
  if (leaf) {
    int length = i2d_X509(leaf, nullptr);
    // Equal lengths are required first, because the comparison below reads as many bytes from the
    // pin as the certificate has: a 900-byte certificate against a 901-byte pin is refused here.
    if (length > 0 && static_cast<std::size_t>(length) == state->expected.size()) {
      std::string der(static_cast<std::size_t>(length), '\0');
      auto* p = reinterpret_cast<unsigned char*>(der.data());
      // i2d_X509 advances the pointer it is given, which is why the comparison starts again from
      // der.data().
      if (i2d_X509(leaf, &p) == length) {
        same = CRYPTO_memcmp(der.data(), state->expected.data(), der.size()) == 0;
      }
    }
  }
  if (!same) {
    // Nothing sets this back, so one refused certificate marks the context for the rest of its
    // life.
    state->mismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

PinnedContext::PinnedContext(std::string expected_der) : state_(std::make_unique<State>()) {
  state_->expected = std::move(expected_der);
  state_->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!state_->ctx) throw std::runtime_error(openssl_error("TLS is not available."));
  SSL_CTX* ctx = state_->ctx.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    throw std::runtime_error(openssl_error("TLS 1.2 is not available."));
  }
  // No authority, no host name: the printer's certificate is self-issued and
  // names no host we know. The pin replaces both.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_pin, state_.get());
}

// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it.
PinnedContext::~PinnedContext() = default;
PinnedContext::PinnedContext(PinnedContext&&) noexcept = default;
PinnedContext& PinnedContext::operator=(PinnedContext&&) noexcept = default;

const std::string& PinnedContext::expected() const {
  return state_->expected;
}
SSL_CTX* PinnedContext::native() const {
  return state_->ctx.get();
}
bool PinnedContext::pin_mismatch() const {
  return state_->mismatch;
}

namespace {

// The DER bytes of a pinned certificate's PEM text: exactly what the pin
// compares.
std::string pin_der(const std::string& pem) {
  static const std::string header = "-----BEGIN CERTIFICATE-----";
  static const std::string footer = "-----END CERTIFICATE-----";
  std::string trimmed = trim(pem);
  if (trimmed.rfind(header, 0) != 0) {
    throw ConnectorError("Invalid PEM encoding; must start with " + header);
  }
  // The length test comes first so that the subtraction cannot wrap and header and footer cannot
  // overlap: they take 27 and 25 characters, so anything under 52 is refused.
  if (trimmed.size() < header.size() + footer.size() ||
      trimmed.compare(trimmed.size() - footer.size(), footer.size(), footer) != 0) {
    throw ConnectorError("Invalid PEM encoding; must end with " + footer);
  }
  std::string body = trimmed.substr(header.size(), trimmed.size() - header.size() - footer.size());
  // The PEM body is base64 broken into lines; anything outside the alphabet
  // (line breaks, blanks, stray padding) is dropped and the padding redone.
  std::string filtered;
  for (char c : body) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '/') {
      filtered += c;
    }
  }
  while (filtered.size() % 4 != 0) filtered += '=';
  auto der = base64_decode(filtered);
  // Also refuses a body with nothing between the two marker lines, so a pin is never empty.
  if (!der || der->empty()) {
    throw ConnectorError("Invalid PEM encoding; the certificate could not be decoded.");
  }
  return *der;
}

}  // namespace

std::string certificate_fingerprint(const std::string& pem) {
  std::string digits = sha256_hex(pin_der(pem));
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A blank goes before every fourth digit except the first, so 64 digits become 16 groups, 79
    // characters in all.
    if (i > 0 && i % 4 == 0) grouped += ' ';
    grouped += static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
  }
  return grouped;
}

namespace {

// The stored names, in the stored order, of the members of Credentials.
struct CredentialMember {
  const char* name;
  std::string Credentials::*field;
};
constexpr CredentialMember CREDENTIAL_MEMBERS[] = {
    {"deviceId", &Credentials::device_id}, {"username", &Credentials::username},
    {"password", &Credentials::password},  {"devicecrt", &Credentials::devicecrt},
    {"devicepk", &Credentials::devicepk},  {"serverCertificate", &Credentials::server_certificate},
};

}  // namespace

Json credentials_json(const Credentials& credentials) {
  Json stored = Json::object();
  for (const auto& [name, field] : CREDENTIAL_MEMBERS) stored[name] = credentials.*field;
  return stored;
}

Credentials credentials_from_json(const Json& stored) {
  if (!stored.is_object()) throw ConnectorError(PAIRING_STORE_UNREADABLE);
  Credentials credentials;
  for (const auto& [name, field] : CREDENTIAL_MEMBERS) {
    auto it = stored.find(name);
    if (it == stored.end()) continue;
    if (!it->is_string()) throw ConnectorError(PAIRING_STORE_UNREADABLE);
    credentials.*field = it->get<std::string>();
  }
  return credentials;
}

PinnedContext tls_context(const Credentials& credentials) {
  PinnedContext context(pin_der(credentials.server_certificate));
  const std::string& crt = credentials.devicecrt;
  const std::string& pk = credentials.devicepk;
  Bio crt_bio(BIO_new_mem_buf(crt.data(), static_cast<int>(crt.size())));
  Bio key_bio(BIO_new_mem_buf(pk.data(), static_cast<int>(pk.size())));
  Certificate cert(crt_bio ? PEM_read_bio_X509(crt_bio.get(), nullptr, no_pass_phrase, nullptr)
                           : nullptr);
  PrivateKey key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr)
                         : nullptr);
  if (!cert || !key || SSL_CTX_use_certificate(context.native(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.native(), key.get()) != 1 ||
      SSL_CTX_check_private_key(context.native()) != 1) {
    throw std::runtime_error(openssl_error("The printer-issued client certificate was refused."));
  }
  return context;
}

}  // namespace vx::kobra
