#include "digest.h"

#include "errors.h"
#include "random.h"

#include <openssl/evp.h>

namespace vx {

void Digest::Free::operator()(evp_md_ctx_st* context) const noexcept {
  EVP_MD_CTX_free(context);
}

Digest::Digest(Kind kind) : context_(EVP_MD_CTX_new()) {
  const EVP_MD* type = kind == Kind::md5 ? EVP_md5() : EVP_sha256();
  if (!context_ || EVP_DigestInit_ex(context_.get(), type, nullptr) != 1) {
    throw PlainFailure("The digest could not be started.");
  }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::add(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    throw PlainFailure("The digest could not be computed.");
  }
}

std::string Digest::finish() {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), value, &length) != 1) {
    throw PlainFailure("The digest could not be computed.");
  }
  return hex(std::string_view(reinterpret_cast<const char*>(value), length));
}

std::string sha256_hex(std::string_view bytes) {
  Digest digest(Digest::Kind::sha256);
  digest.add(bytes);
  return digest.finish();
}

std::string md5_hex(std::string_view bytes) {
  Digest digest(Digest::Kind::md5);
  digest.add(bytes);
  return digest.finish();
}

}  // namespace vx
