#include "core/digest.h"
#include "core/constants.h"
#include "core/handles.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace vx {
namespace {

struct KnownDigest {
  std::string name;
  Digest::Kind kind;
  std::string input;
  std::string hex;
};

void PrintTo(const KnownDigest& c, std::ostream* os) {
  *os << c.name;
}

class DigestValues : public testing::TestWithParam<KnownDigest> {};

TEST_P(DigestValues, OneShotAndUnevenPiecesGiveTheKnownValue) {
  const KnownDigest& c = GetParam();
  EXPECT_EQ(c.kind == Digest::Kind::sha256 ? sha256_hex(c.input) : md5_hex(c.input), c.hex);
  // Pieces of 1, 2, 3, ... bytes, so that they end anywhere in a 64-byte block.
  Digest digest(c.kind);
  std::string_view rest = c.input;
  for (std::size_t n = 1; !rest.empty(); ++n) {
    std::string_view piece = rest.substr(0, n);
    digest.add(piece);
    rest.remove_prefix(piece.size());
  }
  EXPECT_EQ(digest.finish(), c.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Known, DigestValues,
    testing::Values(
        KnownDigest{"sha256_empty", Digest::Kind::sha256, "",
                    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        KnownDigest{"sha256_abc", Digest::Kind::sha256, "abc",
                    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        KnownDigest{"sha256_two_blocks", Digest::Kind::sha256,
                    "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        KnownDigest{"sha256_million_a", Digest::Kind::sha256, std::string(1000000, 'a'),
                    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        KnownDigest{"md5_empty", Digest::Kind::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        KnownDigest{"md5_abc", Digest::Kind::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"}),
    [](const testing::TestParamInfo<KnownDigest>& info) { return info.param.name; });

// Bytes that differ from piece to piece, so that a piece lost, repeated or
// out of order changes the digest and the file.
std::string numbered_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return bytes;
}

TEST(DigestWorker, HashesAndWritesEveryByteInOrderWhateverThePieces) {
  // Across several 1 MiB pieces: small pieces, one larger than a piece, and
  // an odd tail.
  const std::string bytes = numbered_bytes(4 * CHUNK_BYTES + 5);
  test::TempFolder folder;
  const auto path = folder.path() / "written";
  File file = open_file(path, "wb");
  ASSERT_TRUE(file);
  DigestWorker sha256(Digest(Digest::Kind::sha256), file.get());
  DigestWorker md5(Digest(Digest::Kind::md5));  // hashes only
  std::string_view rest = bytes;
  for (std::size_t n : {std::size_t{1}, std::size_t{65537}, CHUNK_BYTES * 5 / 2, rest.size()}) {
    std::string_view piece = rest.substr(0, n);
    ASSERT_TRUE(sha256.add(piece));
    ASSERT_TRUE(md5.add(piece));
    rest.remove_prefix(piece.size());
  }
  EXPECT_EQ(sha256.finish(), sha256_hex(bytes));
  EXPECT_EQ(md5.finish(), md5_hex(bytes));
  ASSERT_EQ(std::fclose(file.release()), 0);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes);
}

#ifndef _WIN32
TEST(DigestWorker, AFileThatCannotTakeTheBytesFailsTheDigest) {
  const std::string bytes = numbered_bytes(6 * CHUNK_BYTES);
  File full = open_file("/dev/full", "wb");
  ASSERT_TRUE(full);
  {
    DigestWorker worker(Digest(), full.get());
    worker.add(bytes);
    EXPECT_EQ(worker.finish(), std::nullopt);
  }
  // Given up without finish, as a download gives it up once a write failed:
  // it goes without waiting for the rest.
  DigestWorker abandoned(Digest(), full.get());
  EXPECT_FALSE(abandoned.add(bytes));
}
#endif

}  // namespace
}  // namespace vx
