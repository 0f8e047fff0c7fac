// The connector's digests (SHA-256, and MD5 where a printer asks for it) in
// lower-case hex, over OpenSSL, and the worker that computes one beside the
// thread that reads the bytes.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Hashes a stream of bytes on a worker thread, and writes them to a file
// when it has one, in 1 MiB pieces in arrival order, so that hashing and
// writing overlap with receiving or reading. At most QUEUED pieces wait at a
// time, so memory stays flat whatever the size.
//
// Thread-safety: `add` and `finish` are called by one thread, the receiver;
// the worker thread is the object's own. Destroying the object without
// `finish` abandons what is queued and joins the worker.
class DigestWorker {
 public:
  static constexpr std::size_t QUEUED = 3;

  // `file`, when given, is not owned and must outlive the worker; each piece
  // is hashed before it is written.
  explicit DigestWorker(Digest digest, std::FILE* file = nullptr);
  ~DigestWorker();
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  // False once hashing or writing has failed.
  bool add(std::string_view bytes);

  // Hands over the rest, waits until every byte is hashed and written, and
  // returns the digest; nullopt when hashing or writing failed.
  std::optional<std::string> finish();

 private:
  bool hand_over();
  void work();

  Digest digest_;
  std::FILE* file_;
  std::string current_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool closing_ = false;
  bool abandoned_ = false;
  bool failed_ = false;
  std::jthread worker_;  // last: it starts after every member above exists
};

}  // namespace vx
