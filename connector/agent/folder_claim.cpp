/*
 * Decides whether this process may serve a data folder, and cleans up the folder once it may. A
 * claim checks ownership, creates the folder and locks it, in that order, and recovery runs only
 * with the lock held. The refusal sentence and exit status are worked out afterwards from what
 * those steps left.
 */
#include "folder_claim.h"

#include "journal.h"
#include "transfer.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/platform.h"

namespace vx {
const char* folder_refusal(const std::filesystem::path& directory) {
  switch (platform::folder_ownership(directory)) {
    case platform::FolderOwnership::own:
      return nullptr;
    case platform::FolderOwnership::foreign:
      return FOLDER_FOREIGN;
    case platform::FolderOwnership::others_write:
      return FOLDER_OPEN_TO_OTHERS;
    case platform::FolderOwnership::not_a_folder:
      break;
  }
  return FOLDER_NOT_A_FOLDER;
}

ConnectorClaim::ConnectorClaim(const std::filesystem::path& directory)
    : refused_(folder_refusal(directory)) {
  // Leaves `lock_` empty, which refused() reads as a refusal, so nothing is created in a folder
  // that failed the check.
  if (refused_) return;
  try {
    platform::create_own_folder(directory);
  } catch (const StorageError&) {
    // The lock below cannot be taken then, and says so.
  }
  lock_.emplace(directory / CONNECTOR_LOCK);
  if (lock_->held()) recover_data_folder(directory);
}

// Gives a sentence even for a held claim, so ask refused() first.
const char* ConnectorClaim::refusal() const {
  if (refused_) return refused_;
  if (lock_ && lock_->taken()) return ALREADY_RUNNING;
  return LOCK_NOT_TAKEN;
}

int ConnectorClaim::exit_status() const {
  // The string_view makes this compare characters, not pointers.
  return std::string_view(refusal()) == ALREADY_RUNNING ? EXIT_ALREADY_RUNNING
                                                        : EXIT_FOLDER_REFUSED;
}

void recover_data_folder(const std::filesystem::path& directory) {
  remove_stale_transfers(directory / TRANSFERS_FOLDER);
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling link still counts as present.
  if (!std::filesystem::exists(
          std::filesystem::symlink_status(directory / JOURNAL_FILE, ignored))) {
    return;
  }
  try {
    Journal journal(directory / JOURNAL_FILE);
    journal.settle_open_jobs();
    journal.prune(epoch_ms(wall_now()));
  } catch (...) {
    // A journal that cannot be written now is settled at a later start; its
    // open rows keep answering "unknown" meanwhile.
  }
}

}  // namespace vx
