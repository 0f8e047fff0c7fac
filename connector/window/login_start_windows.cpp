/*
 * Keeps the sign-in entry as one string value in the current user's registry. Checking, writing
 * and deleting all address it through place_, so they agree on which value is meant. The stored
 * value and the UTF-8 text from command() both come from wide_command. Failed writes and deletes
 * become StorageError with the Windows error number.
 */
#include "login_start.h"

#include "core/errors.h"

#include <windows.h>

#include <vector>

namespace vx::desktop {
namespace {

namespace fs = std::filesystem;

// Windows file names cannot hold a quotation mark: quoting is enough.
std::wstring wide_command(const fs::path& program, bool development) {
  // The quotes keep a path with spaces as one argument: "C:\My Apps\vx.exe" --from-login.
  std::wstring line = L"\"" + program.wstring() + L"\" " + fs::path(FROM_LOGIN).wstring();
  if (development) line += L" --development";
  return line;
}

std::string failure(const char* what, LSTATUS status) {
  return std::string(what) + " (error " + std::to_string(status) + ").";
}

}  // namespace

LoginPlace LoginPlace::for_user() {
  return {L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Vorlantix Connector"};
}

std::string LoginStart::command(const fs::path& program, bool development) {
  std::u8string text = fs::path(wide_command(program, development)).u8string();
  return std::string(text.begin(), text.end());
}

bool LoginStart::enabled() const {
  // Without a buffer this tests only presence and type; a value that is not REG_SZ counts as
  // absent.
  LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, place_.folder.wstring().c_str(),
                   place_.name.wstring().c_str(), RRF_RT_REG_SZ, nullptr, nullptr, nullptr);
  return status == ERROR_SUCCESS;
}

void LoginStart::enable(const fs::path& program, bool development) const {
  std::wstring value = wide_command(program, development);
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, place_.folder.wstring().c_str(), 0, nullptr,
                                   0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    throw StorageError(failure("Could not open the sign-in key", status));
  // The size is in bytes and includes the terminating null: 10 characters give 22.
  status = RegSetValueExW(key, place_.name.wstring().c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  // Closed before the check, so the throw cannot leak the key.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS)
    throw StorageError(failure("Could not write the sign-in entry", status));
}

void LoginStart::disable() const {
  LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, place_.folder.wstring().c_str(),
                                      place_.name.wstring().c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    throw StorageError(failure("Could not remove the sign-in entry", status));
}

fs::path program_file() {
  std::vector<wchar_t> buffer(32768);
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A result equal to the buffer size means the path was cut off.
  if (n == 0 || n >= buffer.size()) throw StorageError("Could not find this program's file.");
  return fs::path(std::wstring(buffer.data(), n));
}

}  // namespace vx::desktop
