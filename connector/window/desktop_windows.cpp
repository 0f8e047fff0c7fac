#include "desktop.h"

#include <shobjidl.h>
#include <windows.h>

#include <vector>

namespace vx::desktop {

void set_application_id() {
  SetCurrentProcessExplicitAppUserModelID(L"Vorlantix.Connector");
}

std::optional<std::filesystem::path> window_icon() {
  std::vector<wchar_t> buffer(32768);
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  auto icon = std::filesystem::path(std::wstring(buffer.data(), n)).parent_path() / "vorlantix.ico";
  if (!std::filesystem::exists(icon)) return std::nullopt;
  return icon;
}

InstanceLock::InstanceLock(const std::filesystem::path& file) {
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

InstanceLock::~InstanceLock() {
  if (held_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace vx::desktop
