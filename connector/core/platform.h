// What the connector needs from the operating system for its settings, one
// implementation file per platform (platform_posix.cpp, platform_windows.cpp).
#pragma once

#include <filesystem>
#include <string>

namespace vx::platform {

// Seals or unseals bytes for the current user; StorageError on failure.
std::string seal(const std::string& data);
std::string unseal(const std::string& data);

// Creates or replaces `path` readable and writable by the owner only, with
// exactly `bytes`, flushed to the disk before it returns.
void write_private_file(const std::filesystem::path& path, const std::string& bytes);

// The same with the modes the process gives new files (its umask); a file
// that is there already keeps its own.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Makes the plain file `path` readable and writable by its owner only (where
// the platform has file modes), never following a link. Best effort: a file
// it cannot open keeps its modes.
void restrict_to_owner(const std::filesystem::path& path);

// Restricts a folder to its owner (where the platform has file modes).
void make_private_folder(const std::filesystem::path& folder);

// Whether a folder is this account's own, where the platform has owners and
// modes: a folder another account owns or may change could hold links or
// files planted for the connector to follow.
enum class FolderOwnership {
  own,           // absent, or this account's and changed by it alone
  foreign,       // another account owns it
  others_write,  // the group or everyone may change it
  not_a_folder,  // something else is there
};
FolderOwnership folder_ownership(const std::filesystem::path& folder);

// Creates `folder` (and missing parents) for this account alone where the
// platform has modes; a folder already there keeps its modes. Fails with
// StorageError.
void create_own_folder(const std::filesystem::path& folder);

// Moves `from` over `to` in one atomic step.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The base of the data folder: LOCALAPPDATA when it is set (on Windows read
// as wide characters, so a user name outside the ANSI code page survives),
// else the platform's own place for it; always an absolute path (the home
// folder comes from the account database when HOME is unset or relative).
std::filesystem::path app_data_base();

}  // namespace vx::platform
