#include "core/page_cache.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vx {

void drop_cached_pages([[maybe_unused]] const std::filesystem::path& file) noexcept {
#ifndef _WIN32
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Dirty pages stay in the cache whatever the advice; written out, they go.
  if (::fdatasync(fd) == 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
#endif
}

}  // namespace vx
