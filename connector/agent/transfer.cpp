#include "transfer.h"

#include "core/constants.h"
#include "core/errors.h"
#include "core/random.h"

#include <algorithm>
#include <set>

namespace vx {
namespace {

// The transfer folders of this process that are in use.
std::mutex live_mutex;
std::set<std::filesystem::path>& live_folders() {
  static std::set<std::filesystem::path> folders;
  return folders;
}

}  // namespace

TransferFolder::TransferFolder(const std::filesystem::path& parent) {
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
  for (int attempt = 0;; ++attempt) {
    auto candidate = parent / hex(secure_random(8));
    if (std::filesystem::create_directory(candidate, error)) {
      path = candidate;
      break;
    }
    if (attempt > 8) throw StorageError("no transfer folder could be made");
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
  std::lock_guard lock(live_mutex);
  live_folders().insert(path);
}

TransferFolder::~TransferFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  std::lock_guard lock(live_mutex);
  live_folders().erase(path);
}

void remove_stale_transfers(const std::filesystem::path& parent) {
  std::error_code error;
  std::filesystem::directory_iterator it(parent, error), end;
  std::lock_guard lock(live_mutex);
  for (; !error && it != end; it.increment(error)) {
    if (live_folders().count(it->path())) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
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
