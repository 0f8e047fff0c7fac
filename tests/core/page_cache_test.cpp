#include "core/page_cache.h"
#include "core/http.h"
#include "fakes/http_server.h"
#include "support/cached_pages.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vx {
namespace {

using test::cached_pages;
using test::in_memory;
using test::pages_of;

constexpr std::size_t BYTES = 4u << 20;

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DropCachedPages : public testing::Test {
 protected:
  void SetUp() override {
    if (in_memory(folder.path())) {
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

// A transfer file sixteen windows long, written or read in 1 MiB pieces as
// the download and the upload do: behind the point reached its pages leave
// the cache, so that no more than a few windows are ever held (and what
// the kernel reads ahead of a reader), and its bytes stay what was written.
constexpr std::int64_t LONG_FILE = 16 * DropBehind::WINDOW;
constexpr std::size_t PIECE = 1u << 20;

// The window being filled or read, the one on its way to the disk, and up
// to twice the read-ahead of the disk (the kernel's next read-ahead starts
// before the last is consumed).
std::size_t held_at_most(const std::filesystem::path& folder) {
  return pages_of(2 * DropBehind::WINDOW + 2 * test::read_ahead_bytes(folder));
}

class DropBehindTransfer : public testing::TestWithParam<DropBehind::Use> {
 protected:
  void SetUp() override {
    if (in_memory(folder.path())) {
      GTEST_SKIP() << "the temporary folder is in memory (tmpfs); set TMPDIR to a disk";
    }
  }
  test::TempFolder folder{"vx-drop-behind"};
};

TEST_P(DropBehindTransfer, HoldsAFewWindowsOfTheFileAtMost) {
  const auto file = folder.path() / "job.gcode";
  std::string bytes;
  std::size_t held = 0;
  if (GetParam() == DropBehind::Use::writing) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    DropBehind trail(out, DropBehind::Use::writing);
    for (std::int64_t done = 0; done < LONG_FILE;) {
      std::string piece(PIECE, '\0');
      for (std::size_t i = 0; i < PIECE; i += 4096) piece[i] = static_cast<char>(done / 4096 + i);
      ASSERT_EQ(std::fwrite(piece.data(), 1, PIECE, out), PIECE);
      ASSERT_EQ(std::fflush(out), 0);
      done += static_cast<std::int64_t>(PIECE);
      bytes += piece;
      trail.reached(done);
      held = std::max(held, cached_pages(file));
    }
    std::fclose(out);
    EXPECT_EQ(contents(file), bytes);
  } else {
    folder.random_file("job.gcode", static_cast<std::size_t>(LONG_FILE), &bytes);
    drop_cached_pages(file);
    std::FILE* in = std::fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    DropBehind trail(in, DropBehind::Use::reading);
    std::string read;
    std::string piece(PIECE, '\0');
    for (std::int64_t done = 0; done < LONG_FILE;) {
      ASSERT_EQ(std::fread(piece.data(), 1, PIECE, in), PIECE);
      done += static_cast<std::int64_t>(PIECE);
      read += piece;
      trail.reached(done);
      held = std::max(held, cached_pages(file));
    }
    std::fclose(in);
    EXPECT_EQ(read, bytes);
  }
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, held_at_most(folder.path())) << "of " << pages_of(LONG_FILE) << " pages";
}

INSTANTIATE_TEST_SUITE_P(Use, DropBehindTransfer,
                         testing::Values(DropBehind::Use::writing, DropBehind::Use::reading),
                         [](const testing::TestParamInfo<DropBehind::Use>& info) {
                           return info.param == DropBehind::Use::writing ? "Written" : "Read";
                         });

// A file streamed as a request's body leaves the cache as it is sent.
TEST(DropBehindUpload, AFileSentAsABodyHoldsAFewWindowsAtMost) {
  test::TempFolder folder{"vx-drop-behind"};
  if (in_memory(folder.path())) GTEST_SKIP() << "the temporary folder is in memory (tmpfs)";
  std::string bytes;
  const auto file = folder.random_file("job.gcode", static_cast<std::size_t>(LONG_FILE), &bytes);
  drop_cached_pages(file);
  fakes::HttpServer server;
  std::size_t received = 0;
  server.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body == bytes ? req.body.size() : 0;
    res.status = 201;
  });
  server.start();
  std::size_t held = 0;
  HttpRequest request;
  request.method = "POST";
  request.url = server.origin() + "/upload";
  request.body_file = file;
  request.file_sent = [&](std::int64_t) { held = std::max(held, cached_pages(file)); };
  const HttpResult result = http_send(request, [](std::string_view) { return true; });
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(received, bytes.size());
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, held_at_most(folder.path())) << "of " << pages_of(LONG_FILE) << " pages";
}

}  // namespace
}  // namespace vx
