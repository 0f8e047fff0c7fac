// What the kernel holds of a file in its page cache, for the tests of the
// page drop (Linux only: mincore and statfs).
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vx::test {

// How many of the file's pages are in the cache now.
inline std::size_t cached_pages(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return 0;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  std::size_t count = 0;
  if (::mincore(map, size, resident.data()) == 0) {
    for (unsigned char r : resident) count += r & 1u;
  }
  ::munmap(map, size);
  return count;
}

inline std::size_t pages_of(std::int64_t bytes) {
  return static_cast<std::size_t>(bytes) / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A file in memory (tmpfs) is its own cache: there is nothing to drop.
inline bool in_memory(const std::filesystem::path& folder) {
  struct statfs fs {};
  return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// How far the kernel reads ahead of a reader of a file in `folder`: the
// setting of its disk (of the disk of its partition), or 16 MiB where that
// cannot be told (a file system on no one disk).
inline std::int64_t read_ahead_bytes(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    const std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                               std::to_string(minor(st.st_dev));
    for (const char* queue : {"/queue/read_ahead_kb", "/../queue/read_ahead_kb"}) {
      std::ifstream in(device + queue);
      std::int64_t kib = -1;
      if (in >> kib && kib >= 0) return kib * 1024;
    }
  }
  return std::int64_t{16} << 20;
}

}  // namespace vx::test
