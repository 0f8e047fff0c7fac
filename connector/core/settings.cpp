/*
 * Turns a JSON record into sealed bytes on disk and back. Saving runs text, seal, temporary file,
 * swap; loading reads the whole file, unseals it and parses it. No state is kept between calls:
 * the caller names the folder and the file pair, and the platform layer does the sealing and the
 * swap.
 */
#include "settings.h"

#include "errors.h"
#include "platform.h"

#include <fstream>
#include <iterator>

namespace vx {
namespace fs = std::filesystem;

namespace {

fs::path compute_data_dir() {
  return platform::app_data_base() / "Vorlantix Connector";
}

}  // namespace

// Filled during static initialisation, so another source file's static initialiser must not count
// on it being set yet.
const fs::path DATA_DIR = compute_data_dir();

std::string protect(const std::string& data) {
  return platform::seal(data);
}

std::string unprotect(const std::string& sealed) {
  return platform::unseal(sealed);
}

std::filesystem::path data_folder(bool development) {
  return development ? DATA_DIR / "local-testing" : DATA_DIR;
}

void save_config(const Json& config, const fs::path& directory, SealedFile file) {
  // Seal first: a value that cannot be written as text or sealed leaves the
  // folder as it was.
  replace_data_file(directory, file.name, file.temp, protect(json_text(config)));
}

void remove_config(const fs::path& directory, SealedFile file) {
  std::error_code ec;
  // A missing file shows in the return value and not in `ec`, so the throw below is kept for a
  // removal that really failed.
  fs::remove(directory / file.name, ec);
  if (ec) throw StorageError("Could not remove a settings file: " + ec.message());
}

void replace_data_file(const fs::path& directory, const char* name, const char* temp,
                       const std::string& bytes, FileAccess access) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) throw StorageError("Could not create the settings folder: " + ec.message());
  if (access == FileAccess::owner_only) {
    // The folder's modes are narrowed before the first byte is written into it.
    platform::make_private_folder(directory);
    platform::write_private_file(directory / temp, bytes);
  } else {
    platform::write_file(directory / temp, bytes);
  }
  // Both names lie in one folder, hence on one file system, which an atomic rename needs.
  platform::replace_file(directory / temp, directory / name);
}

std::optional<Json> load_config(const fs::path& directory, SealedFile sealed_file) {
  fs::path file = directory / sealed_file.name;
  std::error_code ec;
  // exists() answers false both for "not there" and for "could not look"; `ec` tells the two
  // apart.
  if (!fs::exists(file, ec)) {
    if (ec) throw StorageError("Could not read the settings: " + ec.message());
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw StorageError("Could not read the settings.");
  if (!in.is_open()) throw StorageError("Could not read the settings.");
  return parse_json(unprotect(sealed));
}

}  // namespace vx
