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

// Moves `from` over `to` in one atomic step.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The base of the data folder: LOCALAPPDATA when it is set (on Windows read
// as wide characters, so a user name outside the ANSI code page survives),
// else the platform's own place for it.
std::filesystem::path app_data_base();

}  // namespace vx::platform
