// What the connector needs from the operating system for its settings, one
// implementation file per platform (platform_posix.cpp, platform_windows.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vx::platform {

// A path kept as text (the connection record's data folder, a hand-off URI)
// or taken from outside (the command line, a file's content) is UTF-8 text,
// on every platform. The narrow conversions of std::filesystem read and
// write the ANSI code page on Windows, byte by byte, so a profile such as
// "C:\Users\Jürgen" would come back as another folder: these two are the
// only way between a path and its text.
inline std::filesystem::path path_from_text(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The program's arguments as UTF-8 text. On Windows they are read again from
// the wide command line (argv holds them in the ANSI code page, where a name
// such as "打印机" has become "???"); elsewhere they are argv itself.
std::vector<std::string> command_line(int argc, char** argv);

// The text of a file a person saved, as UTF-8 without a byte-order mark:
// Notepad and PowerShell may write one, and PowerShell 5's ">" writes
// UTF-16 with it. Bytes without a mark are taken as they are. Fails with a
// plain std::runtime_error for UTF-16 that does not decode.
std::string text_from_file(std::string_view bytes);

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
