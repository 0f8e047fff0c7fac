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

}  // namespace vx::desktop
