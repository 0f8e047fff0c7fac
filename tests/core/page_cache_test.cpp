#include "core/page_cache.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vx {
namespace {

constexpr std::size_t BYTES = 4u << 20;

// How many of the file's pages the kernel holds in its cache now.
std::size_t cached_pages(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  void* map = ::mmap(nullptr, BYTES, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((BYTES + page - 1) / page);
  std::size_t count = 0;
  if (::mincore(map, BYTES, resident.data()) == 0) {
    for (unsigned char r : resident) count += r & 1u;
  }
  ::munmap(map, BYTES);
  return count;
}

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DropCachedPages : public testing::Test {
 protected:
  void SetUp() override {
    struct statfs fs {};
    // A file in memory (tmpfs) is its cache: there is nothing to drop.
    if (::statfs(folder.path().c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
      GTEST_SKIP() << "the temporary folder is in memory (tmpfs); set TMPDIR to a disk";
    }
    // Just written, so every page is in the cache and dirty.
    file = folder.random_file("job.gcode", BYTES, &bytes);
    ASSERT_GT(cached_pages(file), 0u);
  }

  test::TempFolder folder{"vx-page-cache"};
  std::filesystem::path file;
  std::string bytes;
};

TEST_F(DropCachedPages, AJustWrittenFileLeavesTheCacheAndKeepsItsBytes) {
  drop_cached_pages(file);
  EXPECT_EQ(cached_pages(file), 0u);
  EXPECT_EQ(contents(file), bytes);
}

TEST_F(DropCachedPages, ALinkIsNotFollowedAndAMissingFileIsNoFailure) {
  const auto link = folder.path() / "link.gcode";
  std::filesystem::create_symlink(file, link);
  const std::size_t before = cached_pages(file);
  drop_cached_pages(link);
  drop_cached_pages(folder.path() / "gone.gcode");
  EXPECT_EQ(cached_pages(file), before);
}

}  // namespace
}  // namespace vx
