// The Kobra X slice check (kobra/kobra_slice file_metadata) on the input as
// a G-code file, read in pieces of the size the selector byte picks.
//
// The verdict may not depend on the piece size: every size gives the same
// metadata, or fails with the same sentence, as pieces of 64 KiB (for the
// inputs a fuzzer makes, one read of the whole file, as the connector's own
// 1 MiB pieces do; cheaper to set up). An accepted file's digests and size are
// the file's.
#include "fuzz_support.h"

#include "core/errors.h"
#include "core/random.h"
#include "kobra/kobra_slice.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <string>

namespace {

namespace fs = std::filesystem;
using vx::Json;

constexpr std::size_t WHOLE = 65536;
const std::size_t PIECES[] = {WHOLE, 1, 2, 3, 7, 16, 64, 4096};

std::string digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), value, &length, md, nullptr) != 1) std::abort();
  return vx::hex(std::string_view(reinterpret_cast<const char*>(value), length));
}

// The metadata, or the failure's sentence.
Json verdict(const fs::path& file, std::size_t piece) {
  try {
    return vx::kobra::slice_metadata_json(vx::kobra::file_metadata(file, piece));
  } catch (const vx::ConnectorError& e) {
    return std::string(e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vx::fuzz::text(data, size);
  const std::size_t piece = PIECES[vx::fuzz::pick(input, std::size(PIECES))];
  static const fs::path file = [] {
    fs::path folder = vx::fuzz::scratch() / "slice";
    fs::create_directories(folder);
    return folder / "slice.gcode";
  }();
  vx::fuzz::write_file(file, input);
  Json result = verdict(file, piece);
  if (piece != WHOLE && verdict(file, WHOLE) != result) std::abort();
  if (result.is_object()) {
    if (result["sha256"] != digest(EVP_sha256(), input) ||
        result["md5"] != digest(EVP_md5(), input) || result["size"] != input.size())
      std::abort();
  }
  return 0;
}
