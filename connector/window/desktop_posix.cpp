#include "desktop.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vx::desktop {

// Linux desktops take the identity and icon from the program's desktop entry.
void set_application_id() {}

std::optional<std::filesystem::path> window_icon() {
  return std::nullopt;
}

InstanceLock::InstanceLock(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The lock goes with the process, also when it is killed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    taken_ = errno == EWOULDBLOCK;
    ::close(fd);
    return;
  }
  handle_ = fd;
  held_ = true;
}

InstanceLock::~InstanceLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace vx::desktop
