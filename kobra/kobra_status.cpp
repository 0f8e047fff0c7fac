#include "kobra/kobra_status.h"

#include "core/errors.h"
#include "core/random.h"
#include "core/url.h"
#include "kobra/kobra_net.h"
#include "kobra/kobra_services.h"
#include "kobra/kobra_session.h"

#include <boost/url.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vx::kobra {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t utf8_length(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Characters [from, from + count) of UTF-8 text, as bytes.
std::string utf8_slice(std::string_view s, std::size_t from, std::size_t count) {
  std::size_t index = 0;
  std::size_t begin = s.size(), end = s.size();
  for (std::size_t i = 0; i <= s.size(); ++i) {
    bool boundary = i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (!boundary) continue;
    if (index == from) begin = i;
    if (index == from + count) {
      end = i;
      break;
    }
    ++index;
  }
  if (begin > end) return {};
  return std::string(s.substr(begin, end - begin));
}

std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json_text(value);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with correct "=" padding and nothing else; nullopt when the
// text breaks any rule.
std::optional<std::string> base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available.");
  }
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool home_range(unsigned long a) {
  return (a >> 24) == 10 || (a >> 20) == (0xAC100000ul >> 20) || (a >> 16) == (0xC0A80000ul >> 16);
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::string openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// The handshake of a non-blocking SSL, each wait bounded. True when done.
bool handshake(SSL* ssl, int socket, double seconds) {
  while (true) {
    int rc = SSL_connect(ssl);
    if (rc == 1) return true;
    int error = SSL_get_error(ssl, rc);
    if (error == SSL_ERROR_WANT_READ) {
      if (!wait_socket(socket, false, seconds)) return false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!wait_socket(socket, true, seconds)) return false;
    } else {
      return false;
    }
  }
}

int no_pass_phrase(char*, int, int, void*) { return 0; }

}  // namespace

std::string host_for(std::string_view url) {
  UrlParts parts = split_url(url);
  std::string host = parts.host;
  auto v4 = parse_ipv4(host);
  if (!v4 && !is_ipv6_literal(host)) {
    throw ConnectorError("The printer address does not appear to be an IPv4 or IPv6 address.");
  }
  if (!v4 || !home_range(*v4)) throw KobraStatusError(PRIVATE_ADDRESS_ONLY);
  if (parts.scheme != "http") throw KobraStatusError(INVALID_SERVICE_ADDRESS);
  long port = -1;
  if (!parts.port.empty()) {
    if (parts.port.size() > 5 ||
        !std::all_of(parts.port.begin(), parts.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw ConnectorError("The port of the printer address could not be read as a number.");
    }
    port = std::stol(parts.port);
    if (port > 65535) throw ConnectorError("The port of the printer address is out of range 0-65535.");
  }
  if (port != HTTP_PORT || !parts.path.empty() || !parts.username.empty() ||
      !parts.password.empty() || !parts.query.empty() || !parts.fragment.empty()) {
    throw KobraStatusError(INVALID_SERVICE_ADDRESS);
  }
  return ipv4_text(*v4);
}

std::string text_field(const Json& object, std::string_view name) {
  if (!object.is_object()) throw KobraStatusError(INCOMPLETE_PAIRING_DATA);
  auto it = object.find(std::string(name));
  if (it == object.end() || !it->is_string()) throw KobraStatusError(INCOMPLETE_PAIRING_DATA);
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty() || utf8_length(text) > 32768) throw KobraStatusError(INCOMPLETE_PAIRING_DATA);
  return text;
}

namespace {

Json open_bundle(const Json& data, const std::string& token) {
  std::string iv = text_field(data, "token");
  if (iv.size() != 16) throw std::runtime_error("IV");
  std::string key = utf8_slice(token, 16, 16);
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (!cipher) throw std::runtime_error("key");
  auto ciphertext = base64_strict(text_field(data, "info"));
  if (!ciphertext || ciphertext->empty() || ciphertext->size() % 16 != 0) throw std::runtime_error("info");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string plain(ciphertext->size() + 16, '\0');
  int written = 0, last = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(ciphertext->data()),
                        static_cast<int>(ciphertext->size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &last) != 1) {
    ERR_clear_error();
    throw std::runtime_error("padding");
  }
  plain.resize(static_cast<std::size_t>(written + last));
  Json bundle = parse_json(plain);
  if (!bundle.is_object()) throw std::runtime_error("bundle");
  const Json& model = bundle.contains("modelId") ? bundle.at("modelId")
                      : bundle.contains("modeId") ? bundle.at("modeId")
                                                  : Json();
  if (model.is_null() || as_text(model) != MODEL_ID) throw std::runtime_error("model");
  Json credentials = Json::object();
  for (const char* name : {"deviceId", "username", "password", "devicecrt", "devicepk"}) {
    credentials[name] = text_field(bundle, name);
  }
  const std::string device = credentials["deviceId"].get<std::string>();
  if (device.size() > 128 || !std::all_of(device.begin(), device.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
      })) {
    throw std::runtime_error("deviceId");
  }
  return credentials;
}

}  // namespace

Json provision(const std::string& url, const JsonFetch& fetch) {
  host_for(url);
  FetchOptions info;
  info.timeout = 8;
  Json reply = fetch(url + "/info", info);
  kobra_identity(reply);
  const Json& identity = reply.contains("data") ? reply.at("data") : reply;
  std::string token = text_field(identity, "token");
  if (token.size() < 32) throw KobraStatusError(INVALID_PAIRING_TOKEN);
  std::string reference = text_field(identity, "ctrlInfoUrl");
  std::string endpoint = url + "/ctrl";
  {
    // The views point into these strings, which must outlive them.
    const std::string base_text = url + "/";
    auto base = boost::urls::parse_uri(base_text);
    auto ref = boost::urls::parse_uri_reference(reference);
    boost::urls::url resolved;
    if (!base || !ref || !boost::urls::resolve(*base, *ref, resolved) || resolved.buffer() != endpoint) {
      throw KobraStatusError(UNEXPECTED_ENDPOINT);
    }
  }
  std::string ts = std::to_string(now_ms());
  std::string nonce = hex(secure_random(3));
  std::string sign = md5_hex(md5_hex(utf8_slice(token, 0, 16)) + ts + nonce);
  std::string did = uuid4_hex(true);
  FetchOptions pairing;
  pairing.timeout = 8;
  pairing.method = "POST";
  Json answer = fetch(endpoint + "?ts=" + ts + "&nonce=" + nonce + "&sign=" + sign + "&did=" + did, pairing);
  if (!answer.is_object()) throw PlainFailure("The pairing reply is not a JSON object.");
  auto code = answer.find("code");
  auto data = answer.find("data");
  if (code == answer.end() || !equals_number(*code, 200) || data == answer.end() || !data->is_object()) {
    throw KobraStatusError(PAIRING_REJECTED);
  }
  try {
    return open_bundle(*data, token);
  } catch (const std::exception&) {
    throw KobraStatusError(CREDENTIALS_INVALID);
  }
}

std::string enroll_certificate(const std::string& host, double seconds) {
  TcpConnection connection(host, MQTT_PORT, seconds);
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw NetworkError(openssl_error("TLS is not available."));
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
        if (leaf && !c->leaf && X509_up_ref(leaf) == 1) c->leaf = leaf;
        return 1;
      },
      &captured);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), connection.native()) != 1) {
    throw NetworkError(openssl_error("TLS is not available."));
  }
  bool done = handshake(ssl.get(), connection.native(), seconds);
  std::unique_ptr<X509, X509Free> leaf(captured.leaf);
  ERR_clear_error();
  if (done) SSL_shutdown(ssl.get());
  // A printer that insists on a client certificate ends the handshake after
  // it has shown its own; the certificate is all this fetch needs.
  if (!leaf) throw NetworkError("The TLS handshake with the printer failed.");
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), leaf.get()) != 1) {
    throw NetworkError(openssl_error("The printer certificate could not be written."));
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

struct PinnedContext::State {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::string expected;
  std::atomic<bool> mismatch{false};
};

namespace {

int verify_pin(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<PinnedContext::State*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  bool same = false;
  if (leaf) {
    int length = i2d_X509(leaf, nullptr);
    if (length > 0 && static_cast<std::size_t>(length) == state->expected.size()) {
      std::string der(static_cast<std::size_t>(length), '\0');
      auto* p = reinterpret_cast<unsigned char*>(der.data());
      if (i2d_X509(leaf, &p) == length) {
        same = CRYPTO_memcmp(der.data(), state->expected.data(), der.size()) == 0;
      }
    }
  }
  if (!same) {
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

PinnedContext::~PinnedContext() = default;
PinnedContext::PinnedContext(PinnedContext&&) noexcept = default;
PinnedContext& PinnedContext::operator=(PinnedContext&&) noexcept = default;

const std::string& PinnedContext::expected() const { return state_->expected; }
SSL_CTX* PinnedContext::native() const { return state_->ctx.get(); }
bool PinnedContext::pin_mismatch() const { return state_->mismatch; }

void* PinnedContext::wrap_socket(int socket, double seconds) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(native()));
  if (!ssl || SSL_set_fd(ssl.get(), socket) != 1) throw NetworkError(openssl_error("TLS is not available."));
  bool done = handshake(ssl.get(), socket, seconds);
  ERR_clear_error();
  if (pin_mismatch()) throw KobraStatusError(CERTIFICATE_CHANGED);
  if (!done) throw NetworkError("The TLS handshake with the printer failed.");
  return ssl.release();
}

PinnedContext tls_context(const Json& credentials) {
  static const std::string header = "-----BEGIN CERTIFICATE-----";
  static const std::string footer = "-----END CERTIFICATE-----";
  auto pin = credentials.find("serverCertificate");
  std::string text = pin != credentials.end() && pin->is_string() ? pin->get<std::string>() : "";
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  auto last = text.find_last_not_of(" \t\r\n\v\f");
  std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  if (trimmed.rfind(header, 0) != 0) {
    throw ConnectorError("Invalid PEM encoding; must start with " + header);
  }
  if (trimmed.size() < header.size() + footer.size() ||
      trimmed.compare(trimmed.size() - footer.size(), footer.size(), footer) != 0) {
    throw ConnectorError("Invalid PEM encoding; must end with " + footer);
  }
  std::string body = trimmed.substr(header.size(), trimmed.size() - header.size() - footer.size());
  std::string filtered;
  for (char c : body) {
    if (base64_value(c) >= 0) filtered += c;
  }
  while (filtered.size() % 4 != 0) filtered += '=';
  auto der = base64_strict(filtered);
  if (!der || der->empty()) throw ConnectorError("Invalid PEM encoding; the certificate could not be decoded.");

  PinnedContext context(*der);
  // Copies: the memory BIOs point into these strings while OpenSSL reads.
  std::string crt = credentials.value("devicecrt", "");
  std::string pk = credentials.value("devicepk", "");
  std::unique_ptr<BIO, BioFree> crt_bio(BIO_new_mem_buf(crt.data(), static_cast<int>(crt.size())));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(pk.data(), static_cast<int>(pk.size())));
  std::unique_ptr<X509, X509Free> cert(crt_bio ? PEM_read_bio_X509(crt_bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
  if (!cert || !key || SSL_CTX_use_certificate(context.native(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.native(), key.get()) != 1 ||
      SSL_CTX_check_private_key(context.native()) != 1) {
    throw std::runtime_error(openssl_error("The printer-issued client certificate was refused."));
  }
  return context;
}

const std::vector<NumberRule> NUMBERS = {
    {"nozzleC", {"curr_nozzle_temp", "nozzleTemp"}, 0, 500},
    {"bedC", {"curr_hotbed_temp", "curr_bed_temp", "bedTemp"}, 0, 500},
    {"nozzleTargetC", {"target_nozzle_temp"}, 0, 500},
    {"bedTargetC", {"target_hotbed_temp", "target_bed_temp"}, 0, 500},
    {"progressPercent", {"progress", "print_progress"}, 0, 100},
};

namespace {

const char* const STATE_SOURCES[] = {"state", "print_state", "work_state"};
const char* const JOB_STATES[] = {"free", "idle", "printing", "paused", "busy", "finished", "stopped", "error"};
const char* const NESTED[] = {"data", "info", "status", "tempature"};

// Two decimal places from the double's exact value, ties to even: glibc's
// printf rounds the exact binary value correctly.
double round2(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return std::strtod(buffer, nullptr);
}

void search(const Json& value, int depth, Json& result) {
  if (depth > 5 || !value.is_object()) return;
  for (const NumberRule& rule : NUMBERS) {
    for (const char* source : rule.sources) {
      auto it = value.find(source);
      if (it == value.end() || !it->is_number()) continue;
      double number = it->get<double>();
      if (!std::isfinite(number) || number < rule.low || number > rule.high) continue;
      result[rule.reading] = it->is_number_float() ? Json(round2(number)) : *it;
      break;
    }
  }
  for (const char* source : STATE_SOURCES) {
    auto it = value.find(source);
    if (it == value.end() || !it->is_string()) continue;
    const std::string& state = it->get_ref<const std::string&>();
    for (const char* accepted : JOB_STATES) {
      if (state == accepted) result["jobState"] = state == "free" ? "idle" : state;
    }
  }
  for (const char* member : NESTED) {
    auto it = value.find(member);
    if (it != value.end()) search(*it, depth + 1, result);
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Json telemetry(const Json& payload) {
  Json result = Json::object();
  search(payload, 0, result);
  return result;
}

void SnapshotCollector::consider(std::string_view topic, std::string_view payload, bool retained) {
  if (retained || payload.size() > MAX_PAYLOAD) return;
  Json value;
  try {
    value = parse_json(payload);
  } catch (const std::exception&) {
    return;
  }
  Json found = telemetry(value);
  if (want_upload_url_ && ends_with(topic, "/info/report") && value.is_object()) {
    Json data = Json::object();
    if (auto it = value.find("data"); it != value.end() && is_set(*it)) {
      if (!it->is_object()) return;
      data = *it;
    }
    Json urls = Json::object();
    if (auto it = data.find("urls"); it != data.end()) {
      if (!it->is_object()) return;
      urls = *it;
    }
    if (auto it = urls.find("fileUploadurl"); it != urls.end() && it->is_string() &&
                                               utf8_length(it->get_ref<const std::string&>()) <= 2048) {
      upload_url_ = it->get<std::string>();
    }
  }
  for (auto& [key, v] : found.items()) readings_[key] = v;
}

StatusSnapshot read_snapshot(const std::string& url, const Json& credentials, double seconds,
                             bool want_upload_url, const SessionLimits& limits) {
  std::string host = host_for(url);
  PinnedContext context = tls_context(credentials);
  std::string device = credentials.value("deviceId", "");
  SnapshotCollector collector(want_upload_url);
  MqttSession session("vorlantix-readonly-" + uuid4_hex(), credentials, context,
                      [&](std::string_view topic, std::string_view payload, bool retained) {
                        collector.consider(topic, payload, retained);
                      });
  try {
    switch (session.open(host, MQTT_PORT, report_filter(device), limits)) {
      case MqttSession::Outcome::subscribed: break;
      case MqttSession::Outcome::pin_mismatch: throw KobraStatusError(CERTIFICATE_CHANGED);
      case MqttSession::Outcome::tls_failed: throw KobraStatusError(TLS_FAILED);
      case MqttSession::Outcome::refused: throw KobraStatusError(STATUS_NOT_AUTHORIZED);
      case MqttSession::Outcome::connect_failed: throw KobraStatusError(STATUS_CONNECTION_FAILED);
    }
    std::vector<const char*> queries = {"status", "tempature"};
    if (want_upload_url) queries.push_back("info");
    for (const char* query : queries) {
      session.publish(query_topic(device, query), json_text(query_envelope(query, now_ms(), uuid4())));
    }
    double window = std::max(1.0, std::min(seconds, 8.0));
    // A connection lost while collecting ends the window early; what arrived
    // until then still counts.
    session.pump(Clock::now() + std::chrono::microseconds(static_cast<long long>(window * 1e6)));
  } catch (const KobraStatusError&) {
    throw;
  } catch (const std::exception&) {
    throw KobraStatusError(STATUS_CONNECTION_FAILED);
  }
  Json reading = collector.readings();
  if (reading.empty()) throw KobraStatusError(NO_FRESH_READINGS);
  reading["observedAt"] = now_ms();
  return StatusSnapshot{reading, collector.upload_url()};
}

Json read_status(const std::string& url, const Json& credentials, double seconds,
                 const SessionLimits& limits) {
  return read_snapshot(url, credentials, seconds, false, limits).reading;
}

StatusSnapshot read_upload_info(const std::string& url, const Json& credentials,
                                const SessionLimits& limits) {
  return read_snapshot(url, credentials, 5, true, limits);
}

}  // namespace vx::kobra
