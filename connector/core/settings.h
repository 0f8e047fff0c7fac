// The data folder and the sealed settings files in it.
//
// Sealing keeps settings readable only by the current user: Windows data
// protection on Windows; elsewhere AES-256-GCM under a per-user key kept in a
// private folder of the user's configuration area (XDG_CONFIG_HOME, else
// ~/.config), outside the data folder. A file sealed under another user's key
// does not open.
//
// Thread-safety: no locks. save_config replaces "settings.dat" atomically
// through "settings.tmp", so a reader sees the old or the new file, never a
// partial one.
#pragma once

#include "json.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vx {

// LOCALAPPDATA, else ~/.local/share; in it "Vorlantix Connector". Computed
// once at start.
extern const std::filesystem::path DATA_DIR;

// The data folder in use: DATA_DIR, or its "local-testing" sub-folder in
// development mode.
std::filesystem::path data_folder(bool development);

inline constexpr const char* SETTINGS_FILE = "settings.dat";
inline constexpr const char* SETTINGS_TEMP = "settings.tmp";

// A sealed settings file of the data folder and the temporary file it is
// replaced through.
struct SealedFile {
  const char* name;
  const char* temp;
};
// The connection record.
inline constexpr SealedFile SETTINGS{SETTINGS_FILE, SETTINGS_TEMP};
// A pairing the service has not confirmed yet; it replaces SETTINGS only
// once the service has.
inline constexpr SealedFile PENDING_PAIRING{"pairing.dat", "pairing.tmp"};

// Seals bytes for the current user, and opens what was sealed so. Fails
// with StorageError (unprotect also for bytes sealed for another user, or
// changed since).
std::string protect(const std::string& data);
std::string unprotect(const std::string& sealed);

// Who may read a file of the data folder, where the platform has file modes.
enum class FileAccess {
  owner_only,     // the file 0600, its folder made 0700
  default_modes,  // the modes the process gives new files and folders (its umask)
};

// Writes `bytes` as `name` in `directory`, creating the folder and replacing
// the file atomically through `temp`, flushed to the disk, so a reader sees
// the old or the new file, never a partial one. Fails with StorageError.
void replace_data_file(const std::filesystem::path& directory, const char* name, const char* temp,
                       const std::string& bytes, FileAccess access = FileAccess::owner_only);

// Writes `config` as sealed JSON text to `file` ("settings.dat") of
// `directory`, creating the folder (mode 0700) and replacing the file
// atomically (0600).
void save_config(const Json& config, const std::filesystem::path& directory,
                 SealedFile file = SETTINGS);

// The stored value, or nullopt when the folder holds no `file` (nothing is
// created then). Fails with StorageError or MalformedJsonError.
std::optional<Json> load_config(const std::filesystem::path& directory, SealedFile file = SETTINGS);

// Removes `file` from `directory`; none there is no failure. Fails with
// StorageError.
void remove_config(const std::filesystem::path& directory, SealedFile file);

}  // namespace vx
