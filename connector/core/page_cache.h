// Keeping a big job file out of the kernel's page cache, so that on a small
// computer (a 512 MB Raspberry Pi beside Klipper) a 250 MiB transfer does not
// push the printer host's own pages out of memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace vx {

// Asks the kernel to drop the cached pages of `file`, writing its dirty
// pages out first (they cannot be dropped otherwise). Best effort: a file
// that cannot be opened, or a kernel that ignores the advice, leaves things
// as they were; the bytes of the file never change. A link is not followed.
// Nothing on Windows, whose cache manager has no such request for a file
// already closed.
void drop_cached_pages(const std::filesystem::path& file) noexcept;

// Drops the cached pages of a file that is written, or read, from its start
// towards its end, a window of a few MiB at a time behind the point reached,
// so that the cache a transfer holds stays flat whatever the file's size
// (drop_cached_pages afterwards takes the rest). A written window goes to
// the disk first: Linux starts writing each window as it fills and waits
// for the one before it, so that the disk works while bytes still arrive.
// This is a hint to the cache, not a promise of durability; the bytes of the
// file never change. Nothing on Windows.
//
// Thread-safety: one thread at a time. Another thread may write the same
// file beyond the point reached meanwhile.
class DropBehind {
 public:
  enum class Use { writing, reading };
  static constexpr std::int64_t WINDOW = 4 << 20;

  // `file` is not owned and must stay open while this is used.
  DropBehind(std::FILE* file, Use use) noexcept;

  // The bytes before `end` have reached the kernel (written) or been read.
  void reached(std::int64_t end) noexcept;

  // The file is read again from `at`: what is read from there is dropped
  // in its turn.
  void rewound(std::int64_t at) noexcept;

 private:
  int fd_ = -1;
  Use use_;
  std::int64_t dropped_ = 0;  // the windows before this are out of the cache
  std::int64_t started_ = 0;  // writing: the windows before this are on their way to the disk
};

}  // namespace vx
