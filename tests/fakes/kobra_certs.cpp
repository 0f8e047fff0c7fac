/*
 * Makes throwaway P-256 keys and X.509 certificates for the tests. An authority is a self-signed
 * certificate kept as PEM text; issuing parses that text again, makes a fresh key and signs a
 * certificate for it. Both paths go through the same builder, which treats a null issuer as
 * self-signed.
 */
#include "fakes/kobra_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace vx::fakes {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("test key generation failed");
  return key;
}

std::string pem_of(X509* cert) {
  // The memory BIO owns the bytes that `data` will point to, so they are copied into the returned
  // string before it is freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // With no cipher given the key is written unencrypted, so programs can load it without a
  // passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Key read_key(const std::string& pem) {
  // This BIO reads straight from `pem` without copying, so the string must stay alive until
  // parsing is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

Cert read_cert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject for extensions that derive their value from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored its own copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
}

Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               bool expired) {
  // Shared by all authorities in the process: the first certificate gets 1000, the next 1001, so
  // no issuer repeats a serial.
  static std::atomic<long> serial{1000};
  Cert cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  if (expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2L * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -1L * 86400);
  } else {
    // Starting an hour back keeps the certificate valid for a peer whose clock runs slightly
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400);
  }
  X509_set_pubkey(cert.get(), key);
  // Points into the certificate, so the entry added below changes the subject directly and nothing
  // is freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The subject must be complete by now, because a self-signed certificate copies it as its
  // issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  add_extension(cert.get(), issuer ? issuer : cert.get(), NID_basic_constraints,
                ca ? "critical,CA:TRUE" : "CA:FALSE");
  // Comes last because the signature covers all the fields set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0)
    throw std::runtime_error("test certificate signing failed");
  return cert;
}

}  // namespace

TestAuthority::TestAuthority(const std::string& name) {
  Key key = new_key();
  Cert cert = make_cert(key.get(), name, nullptr, key.get(), true, false);
  own_ = {pem_of(cert.get()), pem_of(key.get())};
}

KeyPair TestAuthority::issue(const IssueOptions& options) const {
  Key issuer_key = read_key(own_.key_pem);
  Cert issuer = read_cert(own_.cert_pem);
  Key key = new_key();
  Cert cert = make_cert(key.get(), options.common_name, issuer.get(), issuer_key.get(), false,
                        options.expired);
  return {pem_of(cert.get()), pem_of(key.get())};
}

// Replaces existing content. The file is closed, and so flushed, before its mode is narrowed to
// the owner.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace vx::fakes
