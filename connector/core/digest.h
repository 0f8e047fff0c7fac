// The connector's digests (SHA-256, and MD5 where a printer asks for it) in
// lower-case hex, over OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX; only digest.cpp sees inside

namespace vx {

// An incremental digest: `add` the bytes in order, then `finish` once.
// Fails with PlainFailure when OpenSSL cannot start or compute it.
//
// Thread-safety: one thread at a time; separate digests are independent.
class Digest {
 public:
  enum class Kind { sha256, md5 };

  explicit Digest(Kind kind = Kind::sha256);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  void add(std::string_view bytes);
  // The digest of everything added, in lower-case hex. Nothing may be added
  // after it.
  std::string finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// One-shot digests in lower-case hex; the failures of Digest.
std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

}  // namespace vx
