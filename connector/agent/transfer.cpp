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

namespace {

// A transfer folder's name: 16 lower-case hex digits.
bool transfer_name(const std::string& name) {
  return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// `parent` is a real folder of the data folder, not a link to one elsewhere.
bool real_folder(const std::filesystem::path& parent) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::symlink_status(parent, error));
}

}  // namespace

TransferFolder::TransferFolder(const std::filesystem::path& parent) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(parent, error))) {
    std::filesystem::create_directory(parent, error);
  }
  // The file of a job is written, and removed, only inside the data folder:
  // a link in the folder's place would lead both elsewhere.
  if (!real_folder(parent)) throw StorageError(TRANSFERS_NOT_A_FOLDER);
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
  // Only what the connector made: its transfer folders, in a folder that is
  // really the data folder's. Whatever else is there, or what a link leads
  // to, is left alone; remove_all never follows a link inside them.
  if (!real_folder(parent)) return;
  std::error_code error;
  std::filesystem::directory_iterator it(parent, error), end;
  std::lock_guard lock(live_mutex);
  for (; !error && it != end; it.increment(error)) {
    if (live_folders().count(it->path())) continue;
    if (!transfer_name(it->path().filename().string())) continue;
    std::error_code ignored;
    if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace vx
