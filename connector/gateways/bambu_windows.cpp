// Bambu Connect registers its "bambu-connect" URI scheme under
// HKEY_CLASSES_ROOT; the shell hands our hand-off URI to whatever that
// registration names.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// windows.h first: the other two build on its declarations.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "bambu.h"

#include "core/errors.h"

#include <string>
#include <vector>

namespace vx {
namespace {

constexpr const wchar_t* OPEN_COMMAND_KEY = L"bambu-connect\\shell\\open\\command";

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) throw PlainFailure("The hand-off URI is not valid UTF-8.");
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), length);
  return out;
}

// Some URI handlers are reached through COM; the agent's thread may not have
// initialised it yet.
class ComScope {
 public:
  ComScope()
      : initialised_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ~ComScope() {
    if (initialised_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialised_;
};

}  // namespace

bool bambu_command_registered() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, OPEN_COMMAND_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  // The default (unnamed) value, as text; any other type or no value at all
  // means the scheme has no usable command.
  DWORD bytes = 0;
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  LSTATUS status = RegGetValueW(key, nullptr, nullptr, flags, nullptr, nullptr, &bytes);
  std::vector<wchar_t> value;
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    value.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    status = RegGetValueW(key, nullptr, nullptr, flags, nullptr, value.data(), &bytes);
    if (status == ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  return !value.empty() && value[0] != L'\0';
}

void shell_open_uri(const std::string& uri) {
  const std::wstring target = wide(uri);
  ComScope com;
  // Default verb, normal window; the shell returns once it accepted the URI.
  HINSTANCE result =
      ShellExecuteW(nullptr, nullptr, target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(result) <= 32) {
    throw PlainFailure("The shell refused to open the Bambu Connect hand-off.");
  }
}

}  // namespace vx
