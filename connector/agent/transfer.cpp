#include "transfer.h"

#include "core/constants.h"
#include "core/errors.h"
#include "core/random.h"

#include <algorithm>

namespace vx {

TransferFolder::TransferFolder() {
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0;; ++attempt) {
    auto candidate = base / ("vorlantix-transfer-" + hex(secure_random(8)));
    if (std::filesystem::create_directory(candidate)) {
      path = candidate;
      break;
    }
    if (attempt > 8) throw StorageError("no temporary folder could be made");
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

TransferFolder::~TransferFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

DigestingWriter::DigestingWriter(std::FILE* file, EVP_MD_CTX* digest)
    : file_(file), digest_(digest) {
  current_.reserve(CHUNK_BYTES);
  worker_ = std::jthread([this] { work(); });
}

DigestingWriter::~DigestingWriter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    abandoned_ = true;
  }
  ready_.notify_all();
}

bool DigestingWriter::add(std::string_view piece) {
  while (!piece.empty()) {
    std::size_t n = std::min(piece.size(), CHUNK_BYTES - current_.size());
    current_.append(piece.data(), n);
    piece.remove_prefix(n);
    if (current_.size() == CHUNK_BYTES && !hand_over()) return false;
  }
  std::lock_guard lock(mutex_);
  return !failed_;
}

bool DigestingWriter::finish() {
  if (!current_.empty() && !hand_over()) return false;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  worker_.join();
  return !failed_;
}

bool DigestingWriter::hand_over() {
  std::unique_lock lock(mutex_);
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

void DigestingWriter::work() {
  for (;;) {
    std::string piece;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty() || abandoned_) return;
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    bool ok = EVP_DigestUpdate(digest_, piece.data(), piece.size()) == 1 &&
              std::fwrite(piece.data(), 1, piece.size(), file_) == piece.size();
    {
      std::lock_guard lock(mutex_);
      if (!ok) failed_ = true;
      spare_.push_back(std::move(piece));
    }
    space_.notify_all();
  }
}

}  // namespace vx
