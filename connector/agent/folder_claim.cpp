#include "folder_claim.h"

#include "journal.h"
#include "transfer.h"

#include "core/clock.h"

namespace vx {
namespace {

std::filesystem::path created(const std::filesystem::path& directory) {
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  return directory / CONNECTOR_LOCK;
}

}  // namespace

ConnectorClaim::ConnectorClaim(const std::filesystem::path& directory) : lock_(created(directory)) {
  if (lock_.held()) recover_data_folder(directory);
}

void recover_data_folder(const std::filesystem::path& directory) {
  remove_stale_transfers(directory / TRANSFERS_FOLDER);
  std::error_code ignored;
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
