// A lock on a file of the data folder that one process at a time holds: the
// way two programs find out that they would serve the same folder.
//
// Thread-safety: a FolderLock belongs to the thread that made it; the lock is
// the process's and goes with it, also when it is killed.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vx {

class FolderLock {
 public:
  // Takes the lock of `file` (created when missing) without waiting. A lock
  // file that no process holds any more, left by a crash, is taken over. A
  // file that cannot be opened at all (a read-only folder) is neither held
  // nor taken.
  explicit FolderLock(const std::filesystem::path& file);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool held() const { return held_; }
  // Another process holds it.
  bool taken() const { return taken_; }

 private:
  bool held_ = false;
  bool taken_ = false;
  std::intptr_t handle_ = -1;
};

}  // namespace vx
