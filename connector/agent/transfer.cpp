/*
 * Makes randomly named folders for transfers and deletes them again. A process-wide set, guarded
 * by live_mutex, lists the folders whose objects exist, and the sweep of leftovers skips what is
 * listed there.
 */
#include "transfer.h"

#include "core/errors.h"
#include "core/random.h"

#include <mutex>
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
    // False means either that the name is taken or that creation failed; both lead to a new random
    // name, and the tenth failure throws.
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
  // Held for the whole sweep, so the set cannot change between a lookup and the removal that
  // follows it.
  std::lock_guard lock(live_mutex);
  for (; !error && it != end; it.increment(error)) {
    // Paths are compared as written, so `parent` must be spelled as it was for the constructor.
    if (live_folders().count(it->path())) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace vx
