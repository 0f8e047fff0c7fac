// The Kobra X identity reply, the LAN pairing reply with its credential
// bundle, and SSDP answers (kobra/kobra_lan, kobra/kobra_pairing), through
// the real functions with the replay transport answering "/info" and
// "/ctrl" from the input.
//
// Cases: '0' identity payload, '1' check_kobra on replies, '2' the command
// line's check with the address first, '3' provision on replies, '4'
// provision with the input as the bundle's plaintext (encrypted here under
// the printer's token, as the printer does), '5' an SSDP datagram from a
// host of 192.168.1.0/24, '6' datagram, sender and subnet, '7' the pinned
// TLS context built from the credentials the bundle and the certificate pin
// gave: serverCertificate, devicecrt and devicepk. The texts CLIENT_CERTIFICATE
// and CLIENT_KEY stand for a matching certificate and key made at start, so
// that no key is kept in the corpus.
#include "fuzz_support.h"

#include "core/addresses.h"
#include "core/errors.h"
#include "core/handles.h"
#include "core/json.h"
#include "core/text.h"
#include "kobra/kobra_lan.h"
#include "kobra/kobra_pairing.h"
#include "kobra/kobra_trust.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using vx::Json;

const std::string BASE = "http://192.168.1.50:18910";
// The fakes' token: its 17th to 32nd characters are the AES-128 key.
const std::string TOKEN = "TokenFirst16ChrsKeyOfSixteen!!!!";
const std::string IV = "InitVector16Byte";

std::string encrypt(std::string_view plain) {
  vx::CipherContext ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + 32, '\0');
  int n = 0, last = 0;
  const std::string key = TOKEN.substr(16, 16);
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(IV.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last) !=
          1) {
    std::abort();
  }
  out.resize(static_cast<std::size_t>(n + last));
  std::string text(4 * ((out.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(out.data()),
                               static_cast<int>(out.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string pem(const std::function<int(BIO*)>& write) {
  vx::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) std::abort();
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A self-signed client certificate and its key, as PEM.
const std::pair<std::string, std::string>& client_identity() {
  static const std::pair<std::string, std::string> made = [] {
    vx::PrivateKey key(EVP_EC_gen("P-256"));
    vx::Certificate cert(X509_new());
    if (!key || !cert) std::abort();
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) std::abort();
    return std::pair{
        pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }), pem([&](BIO* b) {
          return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        })};
  }();
  return made;
}

std::string credential_text(std::string_view text) {
  if (text == "CLIENT_CERTIFICATE") return client_identity().first;
  if (text == "CLIENT_KEY") return client_identity().second;
  return std::string(text);
}

Json info_reply() {
  Json data = Json::object();
  data["modelId"] = 20030;
  data["modelName"] = "Anycubic Kobra X";
  data["token"] = TOKEN;
  data["ctrlInfoUrl"] = "/ctrl";
  Json reply = Json::object();
  reply["code"] = 200;
  reply["data"] = data;
  return reply;
}

void provision_checked() {
  try {
    vx::kobra::Credentials credentials = vx::kobra::provision(BASE, vx::fetch_json);
    // Every issued member is text the pairing rules accepted; the pin comes
    // later, from the certificate fetch.
    for (const std::string* text :
         {&credentials.device_id, &credentials.username, &credentials.password,
          &credentials.devicecrt, &credentials.devicepk}) {
      if (text->empty()) std::abort();
    }
    if (!credentials.server_certificate.empty()) std::abort();
  } catch (const vx::ConnectorError&) {
  } catch (const vx::PlainFailure&) {
  } catch (const vx::HttpStatusError&) {
  } catch (const vx::NetworkError&) {
  }
}

void ssdp(std::string_view datagram, std::string_view sender, std::string_view subnet) {
  auto found = vx::kobra::ssdp_candidate(datagram, sender, subnet);
  if (!found) return;
  auto address = vx::parse_ipv4(vx::trim(sender));
  if (!address || *found != vx::ipv4_text(*address)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vx::fuzz::text(data, size);
  std::size_t which = vx::fuzz::pick(input, 8);
  auto all = vx::fuzz::pieces(input);
  switch (which) {
    case 0: {
      Json payload;
      try {
        payload = vx::parse_json(input);
      } catch (const vx::ConnectorError&) {
        return 0;
      }
      try {
        vx::kobra::Identity identity = vx::kobra::kobra_identity(payload);
        if (identity.model_id != "20030") std::abort();
      } catch (const vx::ConnectorError&) {
      }
      break;
    }
    case 1: {
      vx::fuzz::serve_pieces(all, 0);
      Json verdict = vx::kobra::verdict_json(vx::kobra::check_kobra(BASE, vx::fetch_json));
      if (!verdict.is_object() || !verdict.contains("status") || !verdict["message"].is_string()) {
        std::abort();
      }
      break;
    }
    case 2: {
      // Whatever the address, only the replay transport answers.
      vx::fuzz::serve_pieces(all, 1);
      std::ostringstream out, err;
      int rc = vx::kobra::run_check_kobra(std::string(vx::fuzz::piece(all, 0)), out, err,
                                          vx::fetch_json);
      if (rc != 0 && rc != 1) std::abort();
      break;
    }
    case 3:
      vx::fuzz::serve_pieces(all, 0);
      provision_checked();
      break;
    case 4: {
      Json data = Json::object();
      data["token"] = IV;
      data["info"] = encrypt(input);
      Json answer = Json::object();
      answer["code"] = 200;
      answer["data"] = data;
      vx::fuzz::serve({{200, vx::json_text(info_reply())}, {200, vx::json_text(answer)}});
      provision_checked();
      break;
    }
    case 5:
      ssdp(input, "192.168.1.50", "192.168.1.0/24");
      break;
    case 6:
      ssdp(vx::fuzz::piece(all, 0), vx::fuzz::piece(all, 1), vx::fuzz::piece(all, 2));
      break;
    default: {
      vx::kobra::Credentials credentials;
      credentials.server_certificate = credential_text(vx::fuzz::piece(all, 0));
      credentials.devicecrt = credential_text(vx::fuzz::piece(all, 1));
      credentials.devicepk = credential_text(vx::fuzz::piece(all, 2));
      try {
        vx::kobra::PinnedContext context = vx::kobra::tls_context(credentials);
        if (context.native() == nullptr || context.expected().empty()) std::abort();
      } catch (const std::runtime_error&) {
        // ConnectorError for the pin, or OpenSSL's refusal.
      }
      break;
    }
  }
  return 0;
}
