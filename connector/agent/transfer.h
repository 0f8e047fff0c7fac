// Where a job's file lives while it is checked and sent: a private transfer
// folder removed on every path.
#pragma once

#include <filesystem>

namespace vx {

// The folder in the data folder that holds the transfer folders.
inline constexpr const char* TRANSFERS_FOLDER = "transfers";

// A private folder (owner only) in `parent`, removed with everything in it
// when the object goes, on every path. Fails with StorageError when none can
// be made. A crash leaves it behind; see remove_stale_transfers.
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

// Removes everything in `parent` but the transfer folders this process is
// using now: what a process that ended without cleaning up left there.
// Failures are ignored; the files are tried again at the next call.
void remove_stale_transfers(const std::filesystem::path& parent);

}  // namespace vx
