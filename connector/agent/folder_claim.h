// One connector per data folder, whatever runs it. The window, --headless
// and --pair each take the data folder's CONNECTOR_LOCK before they touch the
// journal, the transfer folders or the settings; a second process finds it
// taken and refuses at once (ALREADY_RUNNING), so that two agents never poll
// for the same connection and one never sweeps away the other's transfer.
//
// Thread-safety: a ConnectorClaim belongs to the thread that made it; the
// lock is the process's and ends with it, also when it is killed.
#pragma once

#include "core/folder_lock.h"

#include <filesystem>

namespace vx {

inline constexpr const char* CONNECTOR_LOCK = "connector.lock";
inline constexpr const char* ALREADY_RUNNING =
    "Another Vorlantix Connector is already running for this data folder. Use that one, or stop "
    "it before starting another.";

// The exit status of a program that found the data folder taken.
inline constexpr int EXIT_ALREADY_RUNNING = 7;

class ConnectorClaim {
 public:
  // Creates `directory` when missing and takes its lock. Once held, it
  // settles what an earlier process left mid-way (recover_data_folder).
  explicit ConnectorClaim(const std::filesystem::path& directory);
  ConnectorClaim(const ConnectorClaim&) = delete;
  ConnectorClaim& operator=(const ConnectorClaim&) = delete;

  // Another process serves this data folder.
  bool refused() const { return lock_.taken(); }

 private:
  FolderLock lock_;
};

// What a process that ended without finishing left in `directory`: removes
// its transfer folders, and gives each job it recorded but never finished
// its outcome (journal.h: settle_open_jobs), so that the service hears it at
// the next poll; and prunes the journal (Journal::prune). Only the holder of the folder's lock may
// call it, before any agent of its own runs. Failures are left for the next start.
void recover_data_folder(const std::filesystem::path& directory);

}  // namespace vx
