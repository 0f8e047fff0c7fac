// Settings sealing and private files on Windows: data protection for the
// current user, never with a dialog.
#include "platform.h"

#include "folder_lock.h"

#include "errors.h"

// windows.h first: the others build on its declarations.
#include <windows.h>

#include <dpapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>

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
  // The folder lives in the user's own local application data, whose
  // access rules every new file there takes.
  write_file(path, bytes);
}

void write_file(const fs::path& path, const std::string& bytes) {
  // Our own handle, so the bytes reach the disk (FlushFileBuffers) before
  // replace_file moves the file over the previous one.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw StorageError("Could not write the settings.");
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(file);
  CloseHandle(file);
  if (!ok) throw StorageError("Could not write the settings.");
}

// The user's profile folder is private already; files in it inherit that.
void restrict_to_owner(const fs::path&) {}

// Windows grants access by lists rather than an owner and modes; the
// profile's folders are the user's own.
FolderOwnership folder_ownership(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) return FolderOwnership::not_a_folder;
  return FolderOwnership::own;
}

void create_own_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw StorageError("Could not create the data folder: " + ec.message());
}

void make_private_folder(const fs::path&) {
  // The folder lives in the user's own local application data.
}

void replace_file(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw StorageError("Could not save the settings.");
  }
}

fs::path app_data_base() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (local != nullptr && *local != L'\0') return fs::path(local);
  PWSTR known = nullptr;
  fs::path base;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known))) base = known;
  CoTaskMemFree(known);
  return base;
}

std::vector<std::string> command_line(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    try {
      arguments.push_back(path_text(fs::path(wide[i])));
    } catch (const std::exception&) {
      // Half of a surrogate pair has no UTF-8 form; the narrow argument
      // is the best there is.
      arguments.emplace_back(i < argc ? argv[i] : "");
    }
  }
  LocalFree(wide);
  return arguments;
}

}  // namespace vx::platform

namespace vx {

FolderLock::FolderLock(const std::filesystem::path& file) {
  // Opened without sharing: a second program cannot open it while this one
  // holds it, and Windows closes it with the process.
  HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    taken_ = GetLastError() == ERROR_SHARING_VIOLATION;
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  held_ = true;
}

FolderLock::~FolderLock() {
  if (held_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace vx
