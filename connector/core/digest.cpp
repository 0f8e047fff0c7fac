/*
 * Wraps OpenSSL's incremental digest and runs one beside the thread that supplies the bytes. The
 * receiver fills a buffer and queues it when full; the worker hashes each piece, writes it if
 * there is a file, and returns the emptied buffer for reuse. One mutex guards the queue, the spare
 * buffers and the flags, while the buffer being filled belongs to the receiver alone.
 */
#include "digest.h"

#include "constants.h"
#include "errors.h"
#include "random.h"

#include <openssl/evp.h>

#include <algorithm>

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
  // OpenSSL sets the length to 16 for MD5 and 32 for SHA-256, so the unused tail of the buffer
  // stays out of the text.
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

DigestWorker::DigestWorker(Digest digest, std::FILE* file)
    : digest_(std::move(digest)), file_(file) {
  current_.reserve(CHUNK_BYTES);
  worker_ = std::jthread([this] { work(); });
}

DigestWorker::~DigestWorker() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    abandoned_ = true;
  }
  // The worker member is destroyed first and joins there, so the flags must be set by now or that
  // join would wait forever.
  ready_.notify_all();
}

bool DigestWorker::add(std::string_view bytes) {
  while (!bytes.empty()) {
    // With 1 MiB pieces and 0.75 MiB held, adding 0.5 MiB takes 0.25, hands over, then keeps 0.25.
    std::size_t n = std::min(bytes.size(), CHUNK_BYTES - current_.size());
    current_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (current_.size() == CHUNK_BYTES && !hand_over()) return false;
  }
  std::lock_guard lock(mutex_);
  return !failed_;
}

std::optional<std::string> DigestWorker::finish() {
  if (!current_.empty() && !hand_over()) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  worker_.join();
  // After the join no other thread touches the flag or the digest, so neither needs the lock.
  if (failed_) return std::nullopt;
  return digest_.finish();
}

bool DigestWorker::hand_over() {
  std::unique_lock lock(mutex_);
  // A failure also ends the wait, and it is never reset.
  space_.wait(lock, [this] { return queue_.size() < QUEUED || failed_; });
  if (failed_) return false;
  queue_.push_back(std::move(current_));
  if (spare_.empty()) {
    current_ = std::string();
  } else {
    current_ = std::move(spare_.back());
    spare_.pop_back();
  }
  current_.clear();
  current_.reserve(CHUNK_BYTES);
  ready_.notify_one();
  return true;
}

void DigestWorker::work() {
  for (;;) {
    std::string piece;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
      // Closing alone lets the queue drain first; abandoning drops what is left.
      if (queue_.empty() || abandoned_) return;
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    bool ok = true;
    // An exception leaving the thread's function would end the process, so it becomes a flag.
    try {
      digest_.add(piece);
    } catch (...) {
      ok = false;
    }
    ok = ok &&
         (file_ == nullptr || std::fwrite(piece.data(), 1, piece.size(), file_) == piece.size());
    {
      std::lock_guard lock(mutex_);
      if (!ok) failed_ = true;
      spare_.push_back(std::move(piece));
    }
    space_.notify_all();
  }
}

}  // namespace vx
