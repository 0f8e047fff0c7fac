// The Bambu package check and hand-off (connector/gateways bambu): a G-code
// 3MF as the service delivers it, checked by validate_bambu_package and
// handed off by bambu_handoff with the operating system's two facilities
// replaced (installed; the URI is only recorded).
//
// Cases: '0' the input is the package's bytes; '1' and '2' the input is
// entries "name\ncontent" separated by 0x1e, packed here with libzip
// (stored, or deflated), so that the checks of the entries' content are
// reached past the archive's checksums; the hand-off runs on those.
#include "fuzz_support.h"

#include "core/errors.h"
#include "core/text.h"
#include "gateways/bambu.h"

#include <zip.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string NAME = "0f8fad5b-d9cb-469f-a165-70867728950e.gcode.3mf";

const fs::path& folder() {
  static const fs::path made = [] {
    fs::path f = vx::fuzz::scratch() / "bambu";
    fs::create_directories(f);
    return f;
  }();
  return made;
}

// False when libzip refuses the entries (a repeated or empty name).
bool pack(const fs::path& file, const std::vector<std::string_view>& entries, bool deflate) {
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) std::abort();
  for (std::string_view entry : entries) {
    auto end = entry.find('\n');
    std::string name(entry.substr(0, end));
    std::string_view content = end == std::string_view::npos ? "" : entry.substr(end + 1);
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr) std::abort();
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      zip_discard(archive);
      return false;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vx::fuzz::text(data, size);
  std::size_t which = vx::fuzz::pick(input, 3);
  const fs::path package = folder() / "package.gcode.3mf";
  if (which == 0) {
    vx::fuzz::write_file(package, input);
    try {
      vx::validate_bambu_package(package);
    } catch (const vx::ConnectorError&) {
    } catch (const vx::PlainFailure&) {
    }
    return 0;
  }
  if (!pack(package, vx::fuzz::pieces(input, 64), which == 2)) return 0;
  std::string opened;
  vx::BambuShell shell;
  shell.installed = [] { return true; };
  shell.open = [&](const std::string& uri) { opened = uri; };
  try {
    std::string name = vx::bambu_handoff(folder() / "handoff", package, NAME, shell);
    if (name != NAME || opened.rfind("bambu-connect://import-file?path=", 0) != 0) std::abort();
  } catch (const vx::ConnectorError&) {
  } catch (const vx::PlainFailure&) {
  }
  return 0;
}
