// Where a job's file lives while it is checked and sent: a private transfer
// folder removed on every path.
#pragma once

#include "texts/sentence.h"

#include <filesystem>

namespace vx {

// The folder in the data folder that holds the transfer folders.
inline constexpr const char* TRANSFERS_FOLDER = "transfers";

// Said when the transfers folder is a link or not a folder at all.
inline constexpr Sentence TRANSFERS_NOT_A_FOLDER{SentenceId::agent_transfers_not_a_folder};

// A private folder (owner only) in `parent`, removed with everything in it
// when the object goes, on every path. Fails with StorageError when none can
// be made, or when `parent` is a link (it would lead the file elsewhere). A
// crash leaves it behind; see remove_stale_transfers.
//
// Thread-safety: folders may be made and dropped on any thread.
class TransferFolder {
 public:
  explicit TransferFolder(const std::filesystem::path& parent);
  ~TransferFolder();
  TransferFolder(const TransferFolder&) = delete;
  TransferFolder& operator=(const TransferFolder&) = delete;

  std::filesystem::path path;
};

// Removes the transfer folders in `parent` that this process is not using
// now: what a process that ended without cleaning up left there. Nothing
// else is touched: not a file or link of another name, not a `parent` that
// is a link. Failures are ignored; the folders are tried again at the next
// call.
void remove_stale_transfers(const std::filesystem::path& parent);

}  // namespace vx
