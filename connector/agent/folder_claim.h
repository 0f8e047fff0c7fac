// One connector per data folder, whatever runs it. The window, --headless
// and --pair each take the data folder's CONNECTOR_LOCK before they touch the
// journal, the transfer folders or the settings; a second process finds it
// taken and refuses at once (ALREADY_RUNNING), so that two agents never poll
// for the same connection and one never sweeps away the other's transfer.
//
// Thread-safety: a ConnectorClaim belongs to the thread that made it; the
// lock is the process's and ends with it, also when it is killed.
#pragma once

#include "texts/sentence.h"

#include "core/folder_lock.h"

#include <filesystem>
#include <optional>

namespace vx {

inline constexpr const char* CONNECTOR_LOCK = "connector.lock";
inline constexpr Sentence ALREADY_RUNNING{SentenceId::agent_already_running};

// A folder another account owns or may change could hold links or files
// planted for the connector to follow: it is refused, and so is a lock that
// cannot be taken (two connectors could otherwise serve one folder).
inline constexpr Sentence FOLDER_FOREIGN{SentenceId::agent_folder_foreign};
inline constexpr Sentence FOLDER_OPEN_TO_OTHERS{SentenceId::agent_folder_open_to_others};
inline constexpr Sentence FOLDER_NOT_A_FOLDER{SentenceId::agent_folder_not_a_folder};
inline constexpr Sentence LOCK_NOT_TAKEN{SentenceId::agent_lock_not_taken};

// The exit status of a program that found the data folder taken, and of one
// that refused it.
inline constexpr int EXIT_ALREADY_RUNNING = 7;
inline constexpr int EXIT_FOLDER_REFUSED = 8;

// Why `directory` is not this account's own to serve; nothing when it is
// (or is not there yet).
const char* folder_refusal(const std::filesystem::path& directory);

class ConnectorClaim {
 public:
  // Refuses a folder that is not this account's own (folder_refusal), else
  // creates `directory` when missing (for this account alone) and takes its
  // lock. Once held, it settles what an earlier process left mid-way
  // (recover_data_folder).
  explicit ConnectorClaim(const std::filesystem::path& directory);
  ConnectorClaim(const ConnectorClaim&) = delete;
  ConnectorClaim& operator=(const ConnectorClaim&) = delete;

  // The folder is not this process's to serve: another process holds it,
  // or it was refused, or its lock could not be taken.
  bool refused() const { return !lock_ || !lock_->held(); }
  // Why, as one sentence (ALREADY_RUNNING when another process holds it).
  const char* refusal() const;
  // The program's exit status for the refusal.
  int exit_status() const;

 private:
  const char* refused_ = nullptr;
  std::optional<FolderLock> lock_;
};

// What a process that ended without finishing left in `directory`: removes
// its transfer folders, and gives each job it recorded but never finished
// its outcome (journal.h: settle_open_jobs), so that the service hears it at
// the next poll; and prunes the journal (Journal::prune). Only the holder of the folder's lock may
// call it, before any agent of its own runs. Failures are left for the next start.
void recover_data_folder(const std::filesystem::path& directory);

}  // namespace vx
