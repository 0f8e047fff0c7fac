// What the desktop program needs from the operating system around its
// window, one implementation file per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vx::desktop {

// Groups the program's windows under its own application identity where the
// platform has one.
void set_application_id();

// The window icon beside the program, where the platform uses one.
std::optional<std::filesystem::path> window_icon();

// One window program per data folder: held while the object lives (or the
// process does), and taken for a second one. A lock file no program holds
// any more, left by a crash, is taken over. A file that cannot be opened at
// all (a read-only folder) is neither held nor taken.
class InstanceLock {
 public:
  explicit InstanceLock(const std::filesystem::path& file);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  bool held() const { return held_; }
  // Another program holds it.
  bool taken() const { return taken_; }

 private:
  bool held_ = false;
  bool taken_ = false;
  std::intptr_t handle_ = -1;
};

}  // namespace vx::desktop
