// Keeping a big job file out of the kernel's page cache, so that on a small
// computer (a 512 MB Raspberry Pi beside Klipper) a 250 MiB transfer does not
// push the printer host's own pages out of memory.
#pragma once

#include <filesystem>

namespace vx {

// Asks the kernel to drop the cached pages of `file`, writing its dirty
// pages out first (they cannot be dropped otherwise). Best effort: a file
// that cannot be opened, or a kernel that ignores the advice, leaves things
// as they were; the bytes of the file never change. A link is not followed.
// Nothing on Windows, whose cache manager has no such request for a file
// already closed.
void drop_cached_pages(const std::filesystem::path& file) noexcept;

}  // namespace vx
