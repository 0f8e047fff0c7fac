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

DropBehind::DropBehind([[maybe_unused]] std::FILE* file, Use use) noexcept : use_(use) {
#ifndef _WIN32
  if (file != nullptr) fd_ = ::fileno(file);
#endif
}

void DropBehind::reached([[maybe_unused]] std::int64_t end) noexcept {
#ifndef _WIN32
  if (fd_ < 0) return;
  const std::int64_t whole = end / WINDOW * WINDOW;
  std::int64_t settled = whole;
  if (use_ == Use::writing) {
#ifdef __linux__
    // The data pages of the range alone, without waiting: a clean page is
    // all the kernel needs to let one go; the file's durability is not
    // asked for here.
    while (started_ < whole) {
      ::sync_file_range(fd_, started_, WINDOW, SYNC_FILE_RANGE_WRITE);
      started_ += WINDOW;
    }
    settled = started_ - WINDOW;
    if (settled <= dropped_) return;
    if (::sync_file_range(fd_, dropped_, settled - dropped_,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      return;
    }
#else
    if (settled <= dropped_ || ::fdatasync(fd_) != 0) return;
#endif
  }
  if (settled <= dropped_) return;
  ::posix_fadvise(fd_, dropped_, settled - dropped_, POSIX_FADV_DONTNEED);
  dropped_ = settled;
#endif
}

void DropBehind::rewound(std::int64_t at) noexcept {
  dropped_ = at / WINDOW * WINDOW;
  if (started_ > dropped_) started_ = dropped_;
}

}  // namespace vx
