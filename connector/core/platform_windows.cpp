// Settings sealing and private files on Windows: data protection for the
// current user, never with a dialog.
#include "platform.h"

#include "errors.h"

#include <dpapi.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>

namespace vx::platform {
namespace {

namespace fs = std::filesystem;

const char* const SEAL_FAILED = "Windows could not secure the connector settings.";

std::string run(const std::string& data, bool decrypt) {
  DATA_BLOB in;
  in.cbData = static_cast<DWORD>(data.size());
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  DATA_BLOB out{0, nullptr};
  BOOL ok = decrypt ? CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                       CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) throw StorageError(SEAL_FAILED);
  struct Release {
    BYTE* p;
    ~Release() { LocalFree(p); }
  } release{out.pbData};
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

}  // namespace

std::string seal(const std::string& data) {
  return run(data, false);
}
std::string unseal(const std::string& data) {
  return run(data, true);
}

void write_private_file(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.flush();
  if (!file) throw StorageError("Could not write " + path.filename().string());
}

void make_private_folder(const fs::path&) {
  // The folder lives in the user's own local application data.
}

void replace_file(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw StorageError("Could not save the settings.");
  }
}

fs::path default_app_data() {
  const char* home = std::getenv("USERPROFILE");
  return fs::path(home != nullptr ? home : "") / ".local" / "share";
}

}  // namespace vx::platform
